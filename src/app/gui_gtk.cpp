// The GUI layer on GTK 3 and WebKitGTK (X11).
//
// The window holds one GtkLayout of the client area's size; every control sits in it at its place
// inside a windowed GtkEventBox of its own size, added back to front and raised in that order, so
// that each control clips to its rectangle and lies in front of the later rows of the definition
// (the banner in front of the browser pane where the two overlap). Labels and the banner are
// drawing areas painted with cairo and Pango; the edit boxes and buttons get the button-face
// colour from a CSS provider; the browser pane is a WebKitWebView that loads only local files and
// shows no dialog of its own. The colour key is an X shape (main_window_x11.h) recomputed at idle
// after every repaint of the window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/banner.h"
#include "app/gui.h"
#include "app/main_window_x11.h"
#include "app/program_icon.h"
#include "text/pending.h"
#include "web/charset.h"

namespace zv::gui {
namespace {

// The client area under the Windows 10 metrics at 96 dpi for a program of its age (no padded
// border): a fixed frame of 3 pixels on each side and a caption of 23 pixels (SM_CYCAPTION).
constexpr int32_t kFrame = 3;
constexpr int32_t kCaption = 23;

// COLOR_BTNFACE of Windows 10; never pure white, which the colour key would cut out.
constexpr const char* kCss = R"css(
window.zv-main, layout.zv-main { background-color: #F0F0F0; background-image: none; }
eventbox.zv-control { background-color: transparent; }
entry.zv-edit {
  background-color: #F0F0F0; background-image: none; color: #000000;
  border: 1px solid #646464; border-radius: 0; box-shadow: none; outline: none;
  padding: 0 2px; min-height: 0; min-width: 0; caret-color: #000000;
  font-family: "宋体", "SimSun", "WenQuanYi Micro Hei", sans-serif; font-size: 12px;
}
entry.zv-edit:focus { border-color: #0078D7; }
button.zv-button {
  background-color: #E1E1E1; background-image: none; color: #000000;
  border: 1px solid #ADADAD; border-radius: 0; box-shadow: none; text-shadow: none;
  padding: 0; min-height: 0; min-width: 0; outline-offset: -4px;
  font-family: "宋体", "SimSun", "WenQuanYi Micro Hei", sans-serif; font-size: 12px;
}
button.zv-button:hover { background-color: #E5F1FB; border-color: #0078D7; }
button.zv-button:active { background-color: #CCE4F7; border-color: #005499; }
button.zv-button label { color: #000000; }
)css";

constexpr uint32_t kButtonFace = 0xF0F0F0;  // 0xRRGGBB

// Text size on the browser control's scale 0..4 (OLECMDID_ZOOM) as a zoom of the text only: the
// steps of the HTML font sizes x-small, small, medium, large and x-large (10, 13, 16, 18 and 24
// pixels for a medium of 16); 2 is 100 %.
double TextSizeZoom(int32_t level)
{
    constexpr double kSteps[] = {10.0 / 16, 13.0 / 16, 1.0, 18.0 / 16, 24.0 / 16};
    return level >= 0 && level <= 4 ? kSteps[level] : 1.0;
}
constexpr int32_t kBrowserTextSize = 2;

// Everything the page may load: local files and data the page holds itself, no network.
constexpr const char* kOfflinePolicy = "default-src file: data: blob: 'unsafe-inline' 'unsafe-eval'; form-action file:";

struct Control {
    const ControlDefinition* definition = nullptr;
    GtkWidget* box = nullptr;  // the windowed event box that places and clips the control
    GtkWidget* widget = nullptr;  // the control itself
    std::string labelText;  // labels: the UTF-8 text they draw
    Text address;  // browser panes: the stored address
};

struct MainWindow {
    GtkWidget* window = nullptr;
    std::vector<Control> controls;
    WindowEvents events;
    GdkPixbuf* banner = nullptr;  // stretched to the banner box
    bool bannerDecoded = false;
    bool layered = false;
    bool colourKeyOn = false;
    uint32_t keyRgb = 0xFFFFFF;
    guint shapeSource = 0;
    GdkFrameClock* frameClock = nullptr;
    gulong afterPaint = 0;
    std::vector<ShapeRect> shape;
    bool shapeSet = false;
};

MainWindow mainWindow;
GtkCssProvider* cssProvider = nullptr;
bool gtkStarted = false;

std::string Utf8Of(const Text& text) { return UnicodeToMultiByte(MultiByteToUnicode(text, 936), 65001).Str(); }

std::string Utf8Of(const char* gbk) { return Utf8Of(Text(gbk)); }

Text AnsiOf(const char* utf8) { return Utf8ToAnsi(Text(utf8)); }

// 0x00BBGGRR to cairo's components.
void SetSourceColorRef(cairo_t* cr, uint32_t colorRef)
{
    cairo_set_source_rgb(cr, (colorRef & 0xFF) / 255.0, ((colorRef >> 8) & 0xFF) / 255.0,
                         ((colorRef >> 16) & 0xFF) / 255.0);
}

void StyleWidget(GtkWidget* widget, const char* cssClass)
{
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(cssProvider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(context, cssClass);
}

Control* FindByName(std::string_view name)
{
    if (!mainWindow.window) return nullptr;
    for (Control& c : mainWindow.controls) {
        if (c.definition->name == name && c.widget) return &c;
    }
    return nullptr;
}

// --- The colour key ---------------------------------------------------------------------------

// Draws the window offscreen and cuts the key colour out of its shape.
void UpdateShape()
{
    GtkWidget* window = mainWindow.window;
    if (!window || !gtk_widget_is_drawable(window)) return;
    if (!mainWindow.layered || !mainWindow.colourKeyOn) {
        if (mainWindow.shapeSet) {
            ClearWindowShape(window);
            mainWindow.shapeSet = false;
            mainWindow.shape.clear();
        }
        return;
    }
    const int scale = gtk_widget_get_scale_factor(window);
    const int width = gtk_widget_get_allocated_width(window) * scale;
    const int height = gtk_widget_get_allocated_height(window) * scale;
    if (width <= 0 || height <= 0) return;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<ShapeRect> rects = OpaqueRectangles(cairo_image_surface_get_data(surface), width, height,
                                                    cairo_image_surface_get_stride(surface), mainWindow.keyRgb);
    cairo_surface_destroy(surface);
    if (mainWindow.shapeSet && rects == mainWindow.shape) return;
    mainWindow.shapeSet = ApplyWindowShape(window, rects);
    mainWindow.shape = std::move(rects);
}

gboolean ShapeAtIdle(gpointer)
{
    mainWindow.shapeSource = 0;
    UpdateShape();
    return G_SOURCE_REMOVE;
}

void ScheduleShape()
{
    if (mainWindow.shapeSource || !mainWindow.window) return;
    if (!mainWindow.layered && !mainWindow.shapeSet) return;
    mainWindow.shapeSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, ShapeAtIdle, nullptr, nullptr);
}

void OnAfterPaint(GdkFrameClock*, gpointer) { ScheduleShape(); }

// --- Controls ---------------------------------------------------------------------------------

gboolean DrawLabel(GtkWidget* area, cairo_t* cr, gpointer data)
{
    if (!mainWindow.window) return FALSE;
    const Control& control = mainWindow.controls[GPOINTER_TO_SIZE(data)];
    const ControlDefinition& def = *control.definition;
    if (control.labelText.empty()) return FALSE;

    PangoLayout* layout = gtk_widget_create_pango_layout(area, control.labelText.c_str());
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    // The face of the definition first; 宋体 is SimSun, and a CJK font of this system after it.
    const std::string face = def.font.faceName ? Utf8Of(def.font.faceName) : std::string();
    const std::string families = (face.empty() ? std::string() : face + ",") + "SimSun,WenQuanYi Micro Hei,sans-serif";
    PangoFontDescription* font = pango_font_description_from_string("sans");
    pango_font_description_set_family(font, families.c_str());
    const int32_t pixels = def.font.height < 0 ? -def.font.height : def.font.height > 0 ? def.font.height : 12;
    pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
    pango_font_description_set_weight(
        font, def.font.weight > 0 ? static_cast<PangoWeight>(def.font.weight) : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // Solid pixels, as the system's proof-quality bitmap faces give at these sizes: the white of
    // the effect is then exactly white, and see-through under the colour key.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);

    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    const int width = gtk_widget_get_allocated_width(area);
    const int height = gtk_widget_get_allocated_height(area);
    int x = 0;
    if (def.align == LabelAlign::Center) x = (width - logical.width) / 2;
    if (def.align == LabelAlign::Right) x = width - logical.width;
    const int y = (height - logical.height) / 2;

    auto drawAt = [&](int dx, int dy, uint32_t colorRef) {
        SetSourceColorRef(cr, colorRef);
        cairo_move_to(cr, x + dx, y + dy);
        pango_cairo_show_layout(cr, layout);
    };
    switch (def.effect) {
    case LabelEffect::Raised:
        drawAt(0, 0, def.effectColor);
        drawAt(1, 1, def.textColor);
        break;
    case LabelEffect::LightShadow:
        drawAt(1, 1, def.effectColor);
        drawAt(0, 0, def.textColor);
        break;
    case LabelEffect::None: drawAt(0, 0, def.textColor); break;
    }
    g_object_unref(layout);
    return FALSE;
}

// The banner JPEG stretched to the box without keeping its proportions, averaged on displays of
// more than 16 bits per pixel (HALFTONE), nearest pixel otherwise (COLORONCOLOR).
GdkPixbuf* StretchedBanner(int32_t width, int32_t height, int depth)
{
    const std::span<const uint8_t> jpeg = BannerJpeg();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_write(loader, jpeg.data(), jpeg.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        picture = gdk_pixbuf_loader_get_pixbuf(loader);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    GdkPixbuf* stretched = nullptr;
    if (picture && width > 0 && height > 0) {
        stretched =
            gdk_pixbuf_scale_simple(picture, width, height, depth > 16 ? GDK_INTERP_BILINEAR : GDK_INTERP_NEAREST);
    }
    g_object_unref(loader);
    return stretched;
}

gboolean DrawBanner(GtkWidget* area, cairo_t* cr, gpointer)
{
    // Decoded at the first paint: the page starts loading meanwhile.
    if (!mainWindow.bannerDecoded) {
        mainWindow.bannerDecoded = true;
        GdkVisual* visual = gtk_widget_get_visual(area);
        mainWindow.banner = StretchedBanner(gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area),
                                            visual ? gdk_visual_get_depth(visual) : 24);
    }
    if (mainWindow.banner) {
        gdk_cairo_set_source_pixbuf(cr, mainWindow.banner, 0, 0);
    } else {
        cairo_set_source_rgb(cr, ((kButtonFace >> 16) & 0xFF) / 255.0, ((kButtonFace >> 8) & 0xFF) / 255.0,
                             (kButtonFace & 0xFF) / 255.0);
    }
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
    cairo_fill(cr);
    return FALSE;
}

GdkPixbuf* ProgramIcon()
{
    const std::span<const uint8_t> png = ProgramIconPng();
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        if (icon) g_object_ref(icon);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

void OnButtonClicked(GtkButton*, gpointer data)
{
    if (!mainWindow.window) return;
    const std::string_view name = mainWindow.controls[GPOINTER_TO_SIZE(data)].definition->name;
    // A copy: the handler may run the main loop, and with it a nested click.
    const std::function<void(std::string_view)> clicked = mainWindow.events.clicked;
    if (clicked) clicked(name);
}

void IgnoreActivate(GtkEntry*, gpointer) {}

// --- The browser pane: local files only, silent -----------------------------------------------

bool IsLocalUri(const char* uri)
{
    if (!uri) return false;
    char* scheme = g_uri_parse_scheme(uri);
    const bool local = scheme && (g_ascii_strcasecmp(scheme, "file") == 0 || g_ascii_strcasecmp(scheme, "about") == 0);
    g_free(scheme);
    return local;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    if (request && IsLocalUri(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    // As if dismissed; leaving a page is never held up.
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer)
{
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

gboolean OnColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer)
{
    webkit_color_chooser_request_cancel(request);
    return TRUE;
}

gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer)
{
    webkit_authentication_request_cancel(request);
    return TRUE;
}

gboolean Handled(WebKitWebView*, gpointer, gpointer) { return TRUE; }

GtkWidget* CreateNoWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

GtkWidget* NewBrowserPane()
{
    // Ephemeral: the page leaves no cache, cookies or storage behind.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_zoom_text_only(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Painted in software into the widget: the drawing of the window for the colour key then holds
    // the page as it is on the screen.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "default-content-security-policy", kOfflinePolicy, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), TextSizeZoom(kBrowserTextSize));
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(OnFileChooser), nullptr);
    g_signal_connect(view, "run-color-chooser", G_CALLBACK(OnColorChooser), nullptr);
    g_signal_connect(view, "authenticate", G_CALLBACK(OnAuthenticate), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(Handled), nullptr);
    g_signal_connect(view, "show-notification", G_CALLBACK(Handled), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(CreateNoWebView), nullptr);
    return view;
}

// An address as the pane loads it: an absolute path becomes a file URI, a relative one is taken
// from the current directory, anything with a scheme stays as it is, the empty one is a blank page.
std::string UriOfAddress(const Text& address)
{
    std::string utf8 = Utf8Of(address);
    if (utf8.empty()) return "about:blank";
    if (utf8[0] != '/') {
        if (char* scheme = g_uri_parse_scheme(utf8.c_str())) {
            g_free(scheme);
            return utf8;
        }
    }
    gchar* path = g_canonicalize_filename(utf8.c_str(), nullptr);
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    std::string result = uri ? uri : "about:blank";
    g_free(uri);
    g_free(path);
    return result;
}

// --- The window -------------------------------------------------------------------------------

GtkWidget* NewControlWidget(Control& control, size_t index)
{
    const ControlDefinition& def = *control.definition;
    switch (def.kind) {
    case ControlKind::Button: {
        GtkWidget* button = gtk_button_new_with_label(Utf8Of(def.text).c_str());
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button)); label && GTK_IS_LABEL(label)) {
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        }
        StyleWidget(button, "zv-button");
        g_signal_connect(button, "clicked", G_CALLBACK(OnButtonClicked), GSIZE_TO_POINTER(index));
        return button;
    }
    case ControlKind::EditBox: {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_max_length(GTK_ENTRY(entry), 0);
        gtk_entry_set_activates_default(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_has_frame(GTK_ENTRY(entry), TRUE);
        g_object_set(entry, "truncate-multiline", TRUE, nullptr);  // a pasted text up to its first line
        gtk_entry_set_text(GTK_ENTRY(entry), Utf8Of(def.text).c_str());
        StyleWidget(entry, "zv-edit");
        g_signal_connect(entry, "activate", G_CALLBACK(IgnoreActivate), nullptr);
        return entry;
    }
    case ControlKind::TransLabel: {
        control.labelText = Utf8Of(def.text);
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_has_window(area, FALSE);  // paints only its text over what lies behind it
        g_signal_connect(area, "draw", G_CALLBACK(DrawLabel), GSIZE_TO_POINTER(index));
        return area;
    }
    case ControlKind::PicBox: {
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_has_window(area, FALSE);
        g_signal_connect(area, "draw", G_CALLBACK(DrawBanner), nullptr);
        return area;
    }
    case ControlKind::HtmlViewer: return NewBrowserPane();
    }
    return nullptr;
}

void OnWindowDestroyed(GtkWidget*, gpointer)
{
    // Handlers still running (a click inside a web request) find no window and no controls.
    if (mainWindow.shapeSource) g_source_remove(mainWindow.shapeSource);
    mainWindow.shapeSource = 0;
    if (mainWindow.frameClock) {
        // Held by us: the window is unrealized, and its clock disposed, before it hears of its
        // destruction.
        if (g_signal_handler_is_connected(mainWindow.frameClock, mainWindow.afterPaint)) {
            g_signal_handler_disconnect(mainWindow.frameClock, mainWindow.afterPaint);
        }
        g_object_unref(mainWindow.frameClock);
    }
    mainWindow.frameClock = nullptr;
    mainWindow.afterPaint = 0;
    mainWindow.window = nullptr;
    for (Control& c : mainWindow.controls) c.widget = c.box = nullptr;
    PostQuitRequest(0);
}

gboolean OnKeyPress(GtkWidget* window, GdkEventKey* event, gpointer)
{
    switch (event->keyval) {
    case GDK_KEY_Escape: gtk_window_close(GTK_WINDOW(window)); return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: {
        // No button is clicked by Enter; an edit box or the page handles it as usual.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        return focus && GTK_IS_BUTTON(focus);
    }
    default: return FALSE;
    }
}

GdkRectangle ScreenArea(GtkWidget* window)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area = {0, 0, 0, 0};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    return area;
}

}  // namespace

bool InitGuiLayer()
{
    if (gtkStarted) return true;
    // The colour key is an X shape: X11 only (also under Wayland, through XWayland). The process
    // locale stays "C": the program's own text handling does not follow the user's locale.
    gdk_set_allowed_backends("x11");
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_set_prgname("zorvane");
    cssProvider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(cssProvider, kCss, -1, nullptr);
    gtkStarted = true;
    return true;
}

void ShutdownGuiLayer()
{
    if (!gtkStarted) return;
    if (mainWindow.window) gtk_widget_destroy(mainWindow.window);
    // A clipboard manager, where there is one, keeps the text we serve after the end.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (mainWindow.banner) g_object_unref(mainWindow.banner);
    mainWindow.banner = nullptr;
    mainWindow.bannerDecoded = false;
    mainWindow.controls.clear();
    mainWindow.events = {};
    if (cssProvider) g_object_unref(cssProvider);
    cssProvider = nullptr;
}

void ShowFatalError(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    if (!gtkStarted) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%.*s",
                                               static_cast<int>(message.size()), message.data());
    gtk_window_set_title(GTK_WINDOW(dialog), "Zorvane");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

bool LoadMainWindow(const WindowDefinition& definition, WindowEvents events)
{
    if (!gtkStarted || mainWindow.window) return false;
    const int32_t clientWidth = definition.outerWidth - 2 * kFrame;
    const int32_t clientHeight = definition.outerHeight - kCaption - 2 * kFrame;
    if (clientWidth <= 0 || clientHeight <= 0) return false;

    // 1. The window, hidden, at its centred place (the outer corner, as the window manager's
    // frame takes it; without one the X window itself is there).
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    mainWindow.window = window;
    mainWindow.events = std::move(events);
    gtk_window_set_title(GTK_WINDOW(window), Utf8Of(definition.title).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), clientWidth, clientHeight);
    StyleWidget(window, "zv-main");
    if (GdkPixbuf* icon = ProgramIcon()) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    } else {
        gtk_window_set_icon_name(GTK_WINDOW(window), "zorvane");
    }
    const GdkRectangle screen = ScreenArea(window);
    gtk_window_move(GTK_WINDOW(window), screen.x + (screen.width - definition.outerWidth) / 2,
                    screen.y + (screen.height - definition.outerHeight) / 2);
    g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroyed), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(OnKeyPress), nullptr);

    GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
    gtk_widget_set_size_request(layout, clientWidth, clientHeight);
    gtk_layout_set_size(GTK_LAYOUT(layout), clientWidth, clientHeight);
    StyleWidget(layout, "zv-main");
    gtk_container_add(GTK_CONTAINER(window), layout);

    // 2. The controls, back to front: each one in front of those added before it.
    mainWindow.controls.clear();
    mainWindow.controls.reserve(definition.controls.size());
    for (const ControlDefinition& def : definition.controls) {
        Control control;
        control.definition = &def;
        mainWindow.controls.push_back(std::move(control));
    }
    for (size_t i = mainWindow.controls.size(); i-- > 0;) {
        Control& control = mainWindow.controls[i];
        const ControlDefinition& def = *control.definition;
        control.widget = NewControlWidget(control, i);
        if (!control.widget) continue;
        gtk_widget_set_can_focus(control.widget, def.takesFocus);
        control.box = gtk_event_box_new();
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(control.box), TRUE);
        StyleWidget(control.box, "zv-control");
        gtk_widget_set_size_request(control.box, def.width, def.height);
        gtk_widget_set_size_request(control.widget, def.width, def.height);
        gtk_container_add(GTK_CONTAINER(control.box), control.widget);
        gtk_layout_put(GTK_LAYOUT(layout), control.box, def.x, def.y);
    }

    // 3. The controls shown; the window realized (it has its X window and its size from here on)
    // with the functions of a fixed dialog frame: move and close only.
    gtk_widget_show_all(layout);
    gtk_widget_realize(window);
    SetWindowNameProperty(window, gtk_window_get_title(GTK_WINDOW(window)));
    TolerateVanishedWindows(window);
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    gdk_window_set_functions(gdkWindow, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
    gdk_window_set_decorations(gdkWindow,
                               static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU));
    gtk_widget_realize(layout);
    for (size_t i = mainWindow.controls.size(); i-- > 0;) {
        Control& control = mainWindow.controls[i];
        if (!control.box) continue;
        gtk_widget_realize(control.box);
        if (GdkWindow* w = gtk_widget_get_window(control.box)) gdk_window_raise(w);
    }
    mainWindow.frameClock = gdk_window_get_frame_clock(gdkWindow);
    if (mainWindow.frameClock) {
        g_object_ref(mainWindow.frameClock);
        mainWindow.afterPaint =
            g_signal_connect(mainWindow.frameClock, "after-paint", G_CALLBACK(OnAfterPaint), nullptr);
    }

    // 4. The creation handler; 5. the window shown.
    if (mainWindow.events.created) mainWindow.events.created();
    if (!mainWindow.window) return false;  // destroyed by the handler
    gtk_widget_show(window);
    return true;
}

WindowHandle MainWindowHandle() { return static_cast<WindowHandle>(XWindowOf(mainWindow.window)); }

Text ControlText(std::string_view name)
{
    Control* control = FindByName(name);
    if (!control) return Text();
    switch (control->definition->kind) {
    case ControlKind::EditBox: return AnsiOf(gtk_entry_get_text(GTK_ENTRY(control->widget)));
    case ControlKind::Button: return AnsiOf(gtk_button_get_label(GTK_BUTTON(control->widget)));
    case ControlKind::TransLabel: return AnsiOf(control->labelText.c_str());
    case ControlKind::HtmlViewer: return control->address;
    case ControlKind::PicBox: return Text();
    }
    return Text();
}

void SetControlText(std::string_view name, const Text& text)
{
    Control* control = FindByName(name);
    if (!control) return;
    const std::string utf8 = Utf8Of(text);
    switch (control->definition->kind) {
    case ControlKind::EditBox: gtk_entry_set_text(GTK_ENTRY(control->widget), utf8.c_str()); break;
    case ControlKind::Button: gtk_button_set_label(GTK_BUTTON(control->widget), utf8.c_str()); break;
    case ControlKind::TransLabel:
        control->labelText = utf8;
        gtk_widget_queue_draw(control->box);
        break;
    case ControlKind::HtmlViewer: SetBrowserAddress(name, text); break;
    case ControlKind::PicBox: break;
    }
}

void SetBrowserAddress(std::string_view name, const Text& address)
{
    Control* control = FindByName(name);
    if (!control || control->definition->kind != ControlKind::HtmlViewer) return;
    control->address = address;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(control->widget), UriOfAddress(address).c_str());
}

bool SetExtendedStyle(WindowHandle window, uint32_t exStyle)
{
    if (window == 0 || window != MainWindowHandle()) return false;
    mainWindow.layered = (exStyle & kExStyleLayered) != 0;
    // A window that stops being layered loses its layered attributes.
    if (!mainWindow.layered) {
        mainWindow.colourKeyOn = false;
        gtk_widget_set_opacity(mainWindow.window, 1.0);
    }
    ScheduleShape();
    return true;
}

bool SetLayeredAttributes(WindowHandle window, uint32_t colorKey, uint8_t alpha, uint32_t flags)
{
    if (window == 0 || window != MainWindowHandle() || !mainWindow.layered) return false;
    mainWindow.colourKeyOn = (flags & kLayeredColorKey) != 0;
    mainWindow.keyRgb = ((colorKey & 0xFF) << 16) | (colorKey & 0xFF00) | ((colorKey >> 16) & 0xFF);
    gtk_widget_set_opacity(mainWindow.window, (flags & kLayeredAlpha) ? alpha / 255.0 : 1.0);
    if (mainWindow.colourKeyOn && !gtk_widget_get_mapped(mainWindow.window)) {
        // Not shown yet: nothing of it appears until its first paint has given the shape, so
        // that no white pixel is ever seen.
        mainWindow.shape.clear();
        mainWindow.shapeSet = ApplyWindowShape(mainWindow.window, mainWindow.shape);
    }
    ScheduleShape();
    return true;
}

// The CLIPBOARD selection has no lock to take: opening always succeeds, and this program becomes
// its owner when it empties it.
bool OpenClipboardNoOwner() { return gtkStarted; }

void EmptyClipboard()
{
    if (!gtkStarted) return;
    // Owned by us and holding no text: a target that is not text and gives nothing.
    static const GtkTargetEntry kNothing[] = {{const_cast<gchar*>("application/x-zorvane-empty"), 0, 0}};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kNothing, 1,
        [](GtkClipboard*, GtkSelectionData*, guint, gpointer) {}, nullptr, nullptr);
}

bool SetClipboardText(const Text& text)
{
    if (!gtkStarted) return false;
    const std::string utf8 = Utf8Of(text);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, utf8.c_str(), static_cast<gint>(utf8.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return true;
}

void CloseClipboard() {}

}  // namespace zv::gui
