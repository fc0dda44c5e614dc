// SPDX-License-Identifier: MIT
// The browser pane: a WebKitWebView in place of the web-browser control. It loads local files only
// (file: and about: navigations; a content security policy keeps the page off the network), shows
// no dialog of its own (script dialogs as if dismissed, permissions denied, choosers, sign-ins,
// printing and notifications cancelled, no new windows, no downloads), keeps nothing on disk (an
// ephemeral context) and paints in software, so that the drawing of the window for the colour key
// holds the page as it is on the screen.
//
// The pane starts as its place alone, painted in the view's white background, which is all a view
// shows before its first page. The view itself is made once the window's first frame is on the
// screen (gui_gtk.cpp calls MakeBrowserView then): setting up WebKit holds the main thread for
// about a fifth of a second, which the window would otherwise wait for before it appears. An
// address set before then is loaded as the view is made.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "app/controls_gtk.h"

namespace zv::gui::gtk {
namespace {

constexpr char kStateKey[] = "zv-browser-pane";

struct PaneState {
    Text address;  // the address set last
    bool committed = false;  // a page has committed: its web process is up
    GtkWidget* view = nullptr;  // made after the window's first frame
    bool gone = false;  // the place is being destroyed
};

PaneState* StateOf(GtkWidget* pane) { return static_cast<PaneState*>(g_object_get_data(G_OBJECT(pane), kStateKey)); }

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

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<PaneState*>(data)->committed = true;
}

// Drawn offscreen (for the colour key) before its first page has committed, the pane is its
// background, as it shows on the screen then, without asking WebKit for it: WebKit waits for the
// web process's first frame there, up to half a second at a time, while that process starts.
gboolean OnDraw(GtkWidget* view, cairo_t* cr, gpointer data)
{
    if (!DrawingOffscreen() || static_cast<const PaneState*>(data)->committed) return FALSE;
    GdkRGBA background{1, 1, 1, 1};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &background);
    gdk_cairo_set_source_rgba(cr, &background);
    cairo_paint(cr);
    return TRUE;
}

// The GUI layer starts GDK without GL (gui_gtk.cpp), and WebKit says so when its first context
// is made: that it paints without hardware acceleration, as the pane asks anyway. That one
// message is dropped; every other goes on to GLib's own handler.
void DropNoGlNotice(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (message && g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed to initialize GL"))
        return;
    g_log_default_handler(domain, level, message, nullptr);
}

WebKitWebContext* NewEphemeralContext()
{
    const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, DropNoGlNotice, nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    g_log_remove_handler(nullptr, handler);
    return context;
}

// The view in the pane's place, with the address set so far.
void MakeView(GtkWidget* place, PaneState& state)
{
    // Ephemeral: the page leaves no cache, cookies or storage behind.
    WebKitWebContext* context = NewEphemeralContext();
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
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &state);
    g_signal_connect(view, "draw", G_CALLBACK(OnDraw), &state);
    // The view takes the focus in the place's stead.
    gtk_widget_set_can_focus(view, gtk_widget_get_can_focus(place));
    const bool hadFocus = gtk_widget_has_focus(place);
    gtk_widget_set_can_focus(place, FALSE);
    state.view = view;
    gtk_container_add(GTK_CONTAINER(place), view);
    gtk_widget_show(view);
    if (hadFocus) gtk_widget_grab_focus(view);
    if (!state.address.Empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), UriOfAddress(state.address).c_str());
}

// The place before its view: the view's background.
gboolean OnPlaceDraw(GtkWidget*, cairo_t* cr, gpointer data)
{
    if (static_cast<const PaneState*>(data)->view) return FALSE;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    return FALSE;
}

// A place being destroyed gets no view, and its view goes with it.
void OnPlaceDestroyed(GtkWidget*, gpointer data)
{
    auto* state = static_cast<PaneState*>(data);
    state->gone = true;
    state->view = nullptr;
}

}  // namespace

GtkWidget* NewBrowserPane()
{
    GtkWidget* place = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(place), FALSE);
    auto* state = new PaneState;
    g_object_set_data_full(G_OBJECT(place), kStateKey, state,
                           [](gpointer data) { delete static_cast<PaneState*>(data); });
    g_signal_connect(place, "draw", G_CALLBACK(OnPlaceDraw), state);
    g_signal_connect(place, "destroy", G_CALLBACK(OnPlaceDestroyed), state);
    return place;
}

void MakeBrowserView(GtkWidget* pane)
{
    PaneState* state = StateOf(pane);
    if (state && !state->view && !state->gone) MakeView(pane, *state);
}

void NavigateBrowserPane(GtkWidget* pane, const Text& address)
{
    PaneState* state = StateOf(pane);
    if (!state) return;
    state->address = address;
    // Before its view the pane loads the address as the view is made.
    if (state->view) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(state->view), UriOfAddress(address).c_str());
}

Text BrowserPaneAddress(GtkWidget* pane)
{
    const PaneState* state = StateOf(pane);
    return state ? state->address : Text();
}

}  // namespace zv::gui::gtk
