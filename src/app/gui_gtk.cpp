// SPDX-License-Identifier: MIT
// The GUI layer on GTK 3 (X11): the main window, GTK's buttons and entries for its buttons and
// edit boxes, our transparent labels, picture box and browser pane (controls_gtk.h), the window's
// keys, the layered-window calls with the colour key, and the clipboard.
//
// The window holds one GtkLayout of the client area's size; every control sits in it at its place
// inside a windowed GtkEventBox of its own size, added back to front and raised in that order, so
// that each control clips to its rectangle and lies in front of the later rows of the definition
// (the banner in front of the browser pane where the two overlap). The edit boxes and buttons get
// the button-face colour from a CSS provider. The colour key is an X shape (main_window_x11.h)
// recomputed at idle after every repaint of the window.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/controls_gtk.h"
#include "app/gui.h"
#include "app/main_window_x11.h"
#include "app/program_icon.h"
#include "text/pending.h"
#include "web/charset.h"

namespace zv::gui {

using namespace gtk;

namespace {

// The client area under the Windows 10 metrics at 96 dpi for a program of its age (no padded
// border): a fixed frame of 3 pixels on each side and a caption of 23 pixels (SM_CYCAPTION).
constexpr int32_t kFrame = 3;
constexpr int32_t kCaption = 23;

// COLOR_BTNFACE of Windows 10 (kButtonFace); never pure white, which the colour key would cut out.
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

struct Control {
    const ControlDefinition* definition = nullptr;
    GtkWidget* box = nullptr;  // the windowed event box that places and clips the control
    GtkWidget* widget = nullptr;  // the control itself
};

struct MainWindow {
    GtkWidget* window = nullptr;
    std::vector<Control> controls;
    WindowEvents events;
    bool layered = false;
    bool colourKeyOn = false;
    uint32_t keyRgb = 0xFFFFFF;
    guint shapeSource = 0;
    std::vector<ShapeRect> shape;
    bool shapeSet = false;
    bool firstFrameOut = false;  // a frame of the window has reached the screen
    guint completeSource = 0;
    guint frameWait = 0;  // the longest wait for the repaint after the first shape
};

MainWindow mainWindow;
GtkCssProvider* cssProvider = nullptr;
bool gtkStarted = false;
bool drawingOffscreen = false;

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

// Removes a main-loop source, if there is one, and forgets it.
void RemoveSource(guint& source)
{
    if (source) g_source_remove(source);
    source = 0;
}

void FrameOnScreen();
gboolean FrameWaitOver(gpointer);
constexpr guint kFrameWaitMs = 100;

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
    SetDrawingOffscreen(true);
    gtk_widget_draw(window, cr);
    SetDrawingOffscreen(false);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<ShapeRect> rects = OpaqueRectangles(cairo_image_surface_get_data(surface), width, height,
                                                    cairo_image_surface_get_stride(surface), mainWindow.keyRgb);
    cairo_surface_destroy(surface);
    if (mainWindow.shapeSet && rects == mainWindow.shape) return;
    mainWindow.shapeSet = ApplyWindowShape(window, rects);
    mainWindow.shape = std::move(rects);
    // All of it the key colour: no frame will show, and nothing need wait for one. Else the X
    // server's exposure of the shaped window brings the repaint that shows it; should none come,
    // what waits for the first frame waits no longer than kFrameWaitMs.
    if (mainWindow.shape.empty()) {
        FrameOnScreen();
    } else if (!mainWindow.firstFrameOut && !mainWindow.frameWait) {
        mainWindow.frameWait = g_timeout_add(kFrameWaitMs, FrameWaitOver, nullptr);
    }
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

// After each repaint of the window on the screen, not after its own drawing for the shape. (The
// frame clock's after-paint would come at every tick that WebKit asks for while a page loads,
// whether anything was painted or not.) With the colour key on, the window first appears with the
// repaint that follows its first shape: the X server keeps nothing drawn outside the shape.
gboolean OnWindowDrawn(GtkWidget*, cairo_t*, gpointer)
{
    if (drawingOffscreen) return FALSE;
    ScheduleShape();
    if (!mainWindow.colourKeyOn || !mainWindow.shape.empty()) FrameOnScreen();
    return FALSE;
}

// --- After the first frame --------------------------------------------------------------------

// What shows nothing in the first frame and is slow to set up, the browser pane's view, is made
// once that frame is on the screen: the window does not wait for it to appear.
gboolean CompleteControlsAtIdle(gpointer)
{
    mainWindow.completeSource = 0;
    if (!mainWindow.window) return G_SOURCE_REMOVE;
    // The frame is with the X server before the main thread is held.
    gdk_display_flush(gtk_widget_get_display(mainWindow.window));
    for (Control& control : mainWindow.controls) {
        if (control.widget && control.definition->kind == ControlKind::HtmlViewer) MakeBrowserView(control.widget);
    }
    return G_SOURCE_REMOVE;
}

gboolean FrameWaitOver(gpointer)
{
    mainWindow.frameWait = 0;
    FrameOnScreen();
    return G_SOURCE_REMOVE;
}

void FrameOnScreen()
{
    RemoveSource(mainWindow.frameWait);
    if (mainWindow.firstFrameOut || !mainWindow.window) return;
    mainWindow.firstFrameOut = true;
    // After the paint that drew the frame has ended, and after the shape's idle work.
    mainWindow.completeSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE + 10, CompleteControlsAtIdle, nullptr, nullptr);
}

// --- Buttons and edit boxes: GTK's own --------------------------------------------------------

void OnButtonClicked(GtkButton*, gpointer data)
{
    if (!mainWindow.window) return;
    const std::string_view name = mainWindow.controls[GPOINTER_TO_SIZE(data)].definition->name;
    // A copy: the handler may run the main loop, and with it a nested click.
    const std::function<void(std::string_view)> clicked = mainWindow.events.clicked;
    if (clicked) clicked(name);
}

void IgnoreActivate(GtkEntry*, gpointer) {}

// --- The window -------------------------------------------------------------------------------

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

GtkWidget* NewControlWidget(const ControlDefinition& def, size_t index)
{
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
    case ControlKind::TransLabel: return NewTransLabel(def);
    case ControlKind::PicBox: return NewPictureBox(def);
    case ControlKind::HtmlViewer: return NewBrowserPane();
    }
    return nullptr;
}

void OnWindowDestroyed(GtkWidget*, gpointer)
{
    // Handlers still running (a click inside a web request) find no window and no controls.
    RemoveSource(mainWindow.shapeSource);
    RemoveSource(mainWindow.completeSource);
    RemoveSource(mainWindow.frameWait);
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

namespace gtk {

void SetDrawingOffscreen(bool offscreen) { drawingOffscreen = offscreen; }

bool DrawingOffscreen() { return drawingOffscreen; }

std::string Utf8Of(const Text& gbk) { return UnicodeToMultiByte(MultiByteToUnicode(gbk, 936), 65001).Str(); }

Text AnsiOf(const char* utf8) { return Utf8ToAnsi(Text(utf8)); }

}  // namespace gtk

bool InitGuiLayer()
{
    if (gtkStarted) return true;
    // The colour key is an X shape: X11 only (also under Wayland, through XWayland). The process
    // locale stays "C": the program's own text handling does not follow the user's locale.
    gdk_set_allowed_backends("x11");
    // The window draws with cairo alone, and WebKit sets up GL of its own: GDK need not load the
    // GL driver at start to look for GLX visuals (a fifth of the instructions up to the first
    // frame). Unless the user has chosen otherwise.
    g_setenv("GDK_GL", "disable", FALSE);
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
    mainWindow.firstFrameOut = false;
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
    for (const ControlDefinition& def : definition.controls) mainWindow.controls.push_back(Control{&def});
    for (size_t i = mainWindow.controls.size(); i-- > 0;) {
        Control& control = mainWindow.controls[i];
        const ControlDefinition& def = *control.definition;
        control.widget = NewControlWidget(def, i);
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
    g_signal_connect_after(window, "draw", G_CALLBACK(OnWindowDrawn), nullptr);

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
    case ControlKind::TransLabel: return TransLabelText(control->widget);
    case ControlKind::HtmlViewer: return BrowserPaneAddress(control->widget);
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
        SetTransLabelText(control->widget, text);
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
    NavigateBrowserPane(control->widget, address);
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
