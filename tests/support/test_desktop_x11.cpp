// SPDX-License-Identifier: MIT
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <glib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/test_desktop.h"
#include "text/codepage.h"

namespace zv::test {
namespace {

// Builds the same test windows through Xlib on a connection opened once per process and kept in a
// static. On a process with no display that connection is null. The constructor then leaves
// handle_ at 0, and every other method returns early on a 0 handle. Titles are converted from ANSI
// to UTF-8 for _NET_WM_NAME, and _NET_WM_PID marks the window as this process's. SyncWindowSystem
// makes round trips on both the tests' connection and GDK's default display. PostToQueue hands
// calls to the GLib default main context.
Display* Connection()
{
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

std::string Utf8FromAnsi(const Text& text)
{
    // The ANSI text goes through UTF-16, because the UTF8_STRING property wants UTF-8 bytes.
    return nls::FromWide(nls::kUtf8, nls::ToWide(nls::kAnsiCodePage, text.View()));
}

}  // namespace

TestWindow::TestWindow(const Text& title, const Text& className, bool visible)
{
    Display* x = Connection();
    if (!x) return;
    const Window window =
        XCreateSimpleWindow(x, DefaultRootWindow(x), 40, 40, 240, 120, 0, 0, WhitePixel(x, DefaultScreen(x)));
    handle_ = window;
    const std::string utf8 = Utf8FromAnsi(title);
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), XInternAtom(x, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                    static_cast<int>(utf8.size()));
    // XClassHint takes non-const char pointers, so both names are copied into strings that outlive
    // the call.
    std::string instance = "zvtest";
    std::string cls(className.View());
    XClassHint hint{instance.data(), cls.data()};
    XSetClassHint(x, window, &hint);
    // Format-32 property data is passed to Xlib as an array of long, which is why pid is a long.
    const long pid = getpid();
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (visible) XMapWindow(x, window);
    SyncWindowSystem();
}

TestWindow::~TestWindow()
{
    if (!handle_) return;
    XDestroyWindow(Connection(), static_cast<Window>(handle_));
    SyncWindowSystem();
}

void TestWindow::SetVisible(bool visible)
{
    if (!handle_) return;
    if (visible) {
        XMapWindow(Connection(), static_cast<Window>(handle_));
    } else {
        XUnmapWindow(Connection(), static_cast<Window>(handle_));
    }
    SyncWindowSystem();
}

void TestWindow::Raise()
{
    if (!handle_) return;
    XRaiseWindow(Connection(), static_cast<Window>(handle_));
    SyncWindowSystem();
}

void SyncWindowSystem()
{
    // XSync waits until the server has handled every request sent on this connection.
    // gdk_display_sync does the same for GDK's own connection.
    if (Display* x = Connection()) XSync(x, False);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

// Returns 0 on this platform.
uint32_t ExpectedThreadId() { return 0; }

void PostToQueue(std::function<void()> call)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Returning G_SOURCE_REMOVE runs the call once. The destroy notify below then deletes
            // the heap copy, which also covers a source that never runs.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(call)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace zv::test
