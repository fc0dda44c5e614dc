// SPDX-License-Identifier: MIT
// What the main window needs of X11 beyond GTK.
//
// The colour key of a layered window: every pixel of exactly the key colour is cut out of the
// window's shape, so the screen below shows through there and pointer events go to whatever lies
// below. The shape comes from a drawing of the window (an ARGB32 image) and is set as the window's
// bounding and input shape with the X shape extension.
//
// The title as WM_NAME: GTK writes it only in the encoding of the process locale, which cannot
// hold every title (in the "C" locale nothing beyond Latin-1); tools that read WM_NAME alone
// would find no window.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

namespace zv::gui {

struct ShapeRect {
    int32_t x, y, width, height;
    friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

// The rectangles that cover exactly the pixels of the image whose colour is not keyRgb
// (0xRRGGBB; a pixel counts as the key only when it is fully opaque). One rectangle per run of
// such pixels in a row; consecutive rows with the same runs share their rectangles. The result is
// banded as X expects it (YXBanded): sorted by y, then x, every band of one y and one height.
// Linear in the number of pixels.
std::vector<ShapeRect> OpaqueRectangles(const uint8_t* argb32, int32_t width, int32_t height, int32_t stride,
                                        uint32_t keyRgb);

// The X window of a realized toplevel widget; 0 when it has none (not realized, not on X11).
unsigned long XWindowOf(GtkWidget* toplevel);

// From here on, an X error about one of this program's own windows that no longer exists (another
// program destroyed our window: the requests still under way for it and its children then fail)
// is not fatal; GTK learns of the destruction from the X server and ends the window as if it had
// been closed. Every other error goes on to GDK's own handler.
void TolerateVanishedWindows(GtkWidget* toplevel);

// Sets the toplevel's WM_NAME to the UTF-8 title, as STRING or COMPOUND_TEXT, whatever the locale.
void SetWindowNameProperty(GtkWidget* toplevel, const char* utf8Title);

// Sets the rectangles as the bounding and the input shape of the toplevel's X window. False when
// the display has no shape extension (or none with input shapes) or the window has no X window.
bool ApplyWindowShape(GtkWidget* toplevel, const std::vector<ShapeRect>& rects);

// Gives the toplevel's X window back its whole rectangle as bounding and input shape.
void ClearWindowShape(GtkWidget* toplevel);

}  // namespace zv::gui
