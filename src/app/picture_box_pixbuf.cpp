// SPDX-License-Identifier: MIT
// The picture box with the banner: a drawing area over which the JPEG built into the program,
// decoded by GdkPixbuf and stretched to the box, is painted with cairo. The decoding starts on a
// thread of its own when the box is made, so that it runs while the rest of the window is built
// and the page loads; the first paint takes its picture.
#include <gtk/gtk.h>

#include <cstdint>
#include <future>
#include <span>
#include <system_error>

#include "app/banner.h"
#include "app/controls_gtk.h"

namespace zv::gui::gtk {
namespace {

// The banner JPEG stretched to a box without keeping its proportions, averaged on displays of
// more than 16 bits per pixel (HALFTONE), nearest pixel otherwise (COLORONCOLOR). Null when it
// cannot be decoded.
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

// A picture being decoded for a size and depth, or already taken.
struct Decoding {
    std::future<GdkPixbuf*> picture;
    int32_t width = 0;
    int32_t height = 0;
    int depth = 0;
};

struct PictureState {
    Decoding early;  // started with the box
    GdkPixbuf* banner = nullptr;  // stretched to the box
    bool decoded = false;
};

int ScreenDepth(GtkWidget* widget)
{
    GdkVisual* visual = widget ? gtk_widget_get_visual(widget) : gdk_screen_get_system_visual(gdk_screen_get_default());
    return visual ? gdk_visual_get_depth(visual) : 24;
}

// The early picture when it was decoded for this size and depth; else one decoded now.
GdkPixbuf* TakeBanner(PictureState& state, int32_t width, int32_t height, int depth)
{
    GdkPixbuf* early = state.early.picture.valid() ? state.early.picture.get() : nullptr;
    if (early && state.early.width == width && state.early.height == height && state.early.depth == depth) return early;
    if (early) g_object_unref(early);
    return StretchedBanner(width, height, depth);
}

gboolean DrawBanner(GtkWidget* area, cairo_t* cr, gpointer data)
{
    auto& state = *static_cast<PictureState*>(data);
    const int width = gtk_widget_get_allocated_width(area);
    const int height = gtk_widget_get_allocated_height(area);
    if (!state.decoded) {
        state.decoded = true;
        state.banner = TakeBanner(state, width, height, ScreenDepth(area));
    }
    if (state.banner) {
        gdk_cairo_set_source_pixbuf(cr, state.banner, 0, 0);
    } else {
        cairo_set_source_rgb(cr, ((kButtonFace >> 16) & 0xFF) / 255.0, ((kButtonFace >> 8) & 0xFF) / 255.0,
                             (kButtonFace & 0xFF) / 255.0);
    }
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    return FALSE;
}

void FreePictureState(gpointer data)
{
    auto* state = static_cast<PictureState*>(data);
    if (state->early.picture.valid()) {
        if (GdkPixbuf* early = state->early.picture.get()) g_object_unref(early);
    }
    if (state->banner) g_object_unref(state->banner);
    delete state;
}

}  // namespace

GtkWidget* NewPictureBox(const ControlDefinition& definition)
{
    auto* state = new PictureState;
    state->early.width = definition.width;
    state->early.height = definition.height;
    state->early.depth = ScreenDepth(nullptr);
    try {
        state->early.picture = std::async(std::launch::async, StretchedBanner, state->early.width, state->early.height,
                                          state->early.depth);
    } catch (const std::system_error&) {
        // No thread: the first paint decodes it.
    }
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_has_window(area, FALSE);
    g_object_set_data_full(G_OBJECT(area), "zv-picture-box", state, FreePictureState);
    g_signal_connect(area, "draw", G_CALLBACK(DrawBanner), state);
    return area;
}

}  // namespace zv::gui::gtk
