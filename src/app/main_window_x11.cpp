// SPDX-License-Identifier: MIT
#include "app/main_window_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <cstring>
#include <utility>

namespace zv::gui {
namespace {

using Runs = std::vector<std::pair<int32_t, int32_t>>;  // [begin, end) of each run in a row

// Cuts a GTK toplevel's X window to the pixels of an ARGB32 drawing that are not the key colour,
// and adjusts X error handling and WM_NAME. RunsOfRow splits one row into half-open runs of
// non-key pixels. OpaqueRectangles keeps the runs of the current band, and when a row's runs
// differ, EmitBand turns that band into one rectangle per run with the band's height.
// ApplyWindowShape and ClearWindowShape set the bounding and input shapes under GDK error traps.
// TolerateVanishedWindows installs IgnoreVanishedWindows once and keeps GDK's handler in
// gdkErrorHandler to pass other errors on.
void RunsOfRow(const uint8_t* row, int32_t width, uint32_t keyPixel, Runs& runs)
{
    runs.clear();
    // memcpy reads each 4-byte pixel without assuming alignment; with key K, the row K A A K B
    // yields runs [1,3) and [4,5).
    int32_t x = 0;
    while (x < width) {
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * static_cast<std::size_t>(x), 4);
        if (pixel == keyPixel) {
            ++x;
            continue;
        }
        const int32_t begin = x;
        for (++x; x < width; ++x) {
            std::memcpy(&pixel, row + 4 * static_cast<std::size_t>(x), 4);
            if (pixel == keyPixel) break;
        }
        runs.emplace_back(begin, x);
    }
}

void EmitBand(const Runs& runs, int32_t top, int32_t bottom, std::vector<ShapeRect>& out)
{
    // An empty band, as at y = 0 before any row is taken, emits nothing.
    if (bottom <= top) return;
    for (const auto& [begin, end] : runs) out.push_back({begin, top, end - begin, bottom - top});
}

XErrorHandler gdkErrorHandler = nullptr;

// Errors about windows of other programs, and all others, stay GDK's (its error traps included).
int IgnoreVanishedWindows(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
        GdkDisplay* gdkDisplay = gdk_x11_lookup_xdisplay(display);
        if (gdkDisplay && gdk_x11_window_lookup_for_display(gdkDisplay, error->resourceid)) return 0;
    }
    // Only BadWindow or BadDrawable about a window GDK knows on this display is ignored; without a
    // saved handler every error returns 0.
    return gdkErrorHandler ? gdkErrorHandler(display, error) : 0;
}

bool HasInputShapes(Display* display)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XShapeQueryExtension(display, &eventBase, &errorBase)) return false;
    if (!XShapeQueryVersion(display, &major, &minor)) return false;
    // Input shapes need version 1.1 of the shape extension.
    return major > 1 || (major == 1 && minor >= 1);
}

}  // namespace

std::vector<ShapeRect> OpaqueRectangles(const uint8_t* argb32, int32_t width, int32_t height, int32_t stride,
                                        uint32_t keyRgb)
{
    std::vector<ShapeRect> rects;
    if (!argb32 || width <= 0 || height <= 0 || stride < 4 * width) return rects;
    // ARGB32 pixels are native 32-bit words, alpha in the high byte.
    const uint32_t keyPixel = 0xFF000000u | (keyRgb & 0xFFFFFFu);
    Runs band, row;
    int32_t bandTop = 0;
    for (int32_t y = 0; y < height; ++y) {
        RunsOfRow(argb32 + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), width, keyPixel, row);
        // A row with the same runs extends the band: rows 0 to 2 alike and row 3 different emit a
        // band at y 0 of height 3 when y reaches 3.
        if (y > 0 && row == band) continue;
        EmitBand(band, bandTop, y, rects);
        std::swap(band, row);
        bandTop = y;
    }
    EmitBand(band, bandTop, height, rects);
    return rects;
}

unsigned long XWindowOf(GtkWidget* toplevel)
{
    GdkWindow* window = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
    return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

void TolerateVanishedWindows(GtkWidget* toplevel)
{
    // Installs the handler at most once, and only on an X11 display.
    if (gdkErrorHandler || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(toplevel))) return;
    gdkErrorHandler = XSetErrorHandler(IgnoreVanishedWindows);
}

void SetWindowNameProperty(GtkWidget* toplevel, const char* utf8Title)
{
    const Window xwindow = XWindowOf(toplevel);
    if (!xwindow || !utf8Title) return;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(toplevel));
    char* list[] = {const_cast<char*>(utf8Title)};
    XTextProperty property{};
    // A positive result counts characters that could not be converted; the property is still set.
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &property) >= Success) {
        XSetWMName(display, xwindow, &property);
        XFree(property.value);
    }
}

bool ApplyWindowShape(GtkWidget* toplevel, const std::vector<ShapeRect>& rects)
{
    const Window xwindow = XWindowOf(toplevel);
    if (!xwindow) return false;
    GdkDisplay* gdkDisplay = gtk_widget_get_display(toplevel);
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    // Checked once, on the display of the first call.
    static const bool supported = HasInputShapes(display);
    if (!supported) return false;
    std::vector<XRectangle> xrects;
    xrects.reserve(rects.size());
    for (const ShapeRect& r : rects) {
        // X rectangles hold 16-bit coordinates and sizes.
        xrects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                          static_cast<unsigned short>(r.height)});
    }
    const int n = static_cast<int>(xrects.size());
    gdk_x11_display_error_trap_push(gdkDisplay);
    XShapeCombineRectangles(display, xwindow, ShapeBounding, 0, 0, xrects.data(), n, ShapeSet, YXBanded);
    // Both shapes are set so pointer events also pass through the cut-out pixels.
    XShapeCombineRectangles(display, xwindow, ShapeInput, 0, 0, xrects.data(), n, ShapeSet, YXBanded);
    // The trap catches errors from both requests; nonzero means one failed.
    return gdk_x11_display_error_trap_pop(gdkDisplay) == 0;
}

void ClearWindowShape(GtkWidget* toplevel)
{
    const Window xwindow = XWindowOf(toplevel);
    if (!xwindow) return;
    GdkDisplay* gdkDisplay = gtk_widget_get_display(toplevel);
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    gdk_x11_display_error_trap_push(gdkDisplay);
    // A None mask gives the window back its default, unshaped region.
    XShapeCombineMask(display, xwindow, ShapeBounding, 0, 0, None, ShapeSet);
    XShapeCombineMask(display, xwindow, ShapeInput, 0, 0, None, ShapeSet);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
}

}  // namespace zv::gui
