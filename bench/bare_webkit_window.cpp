// SPDX-License-Identifier: MIT
// The anchor of window_bench.sh: a bare GTK window with a WebKitWebView over its whole client
// area, of the main window's client size and place, showing the page given as the first argument,
// painted in software as the program's browser pane is. Ends when the window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv)
{
    if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare webkit window");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    GdkRectangle screen = {0, 0, 0, 0};
    if (monitor) gdk_monitor_get_geometry(monitor, &screen);
    gtk_window_move(GTK_WINDOW(window), screen.x + (screen.width - 529) / 2, screen.y + (screen.height - 344) / 2);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_widget_set_size_request(view, 523, 315);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (uri) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
