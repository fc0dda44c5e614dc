// The picture box with the banner: a drawing area over which the JPEG built into the program,
// decoded by GdkPixbuf at the first paint and stretched to the box, is painted with cairo.
#include <gtk/gtk.h>

#include <cstdint>
#include <span>

#include "app/banner.h"
#include "app/controls_gtk.h"

namespace zv::gui::gtk {
namespace {

struct PictureState {
    GdkPixbuf* banner = nullptr;  // stretched to the box
    bool decoded = false;
};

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

gboolean DrawBanner(GtkWidget* area, cairo_t* cr, gpointer data)
{
    auto& state = *static_cast<PictureState*>(data);
    // Decoded at the first paint: the page starts loading meanwhile.
    if (!state.decoded) {
        state.decoded = true;
        GdkVisual* visual = gtk_widget_get_visual(area);
        state.banner = StretchedBanner(gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area),
                                       visual ? gdk_visual_get_depth(visual) : 24);
    }
    if (state.banner) {
        gdk_cairo_set_source_pixbuf(cr, state.banner, 0, 0);
    } else {
        cairo_set_source_rgb(cr, ((kButtonFace >> 16) & 0xFF) / 255.0, ((kButtonFace >> 8) & 0xFF) / 255.0,
                             (kButtonFace & 0xFF) / 255.0);
    }
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
    cairo_fill(cr);
    return FALSE;
}

void FreePictureState(gpointer data)
{
    auto* state = static_cast<PictureState*>(data);
    if (state->banner) g_object_unref(state->banner);
    delete state;
}

}  // namespace

GtkWidget* NewPictureBox()
{
    auto* state = new PictureState;
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_has_window(area, FALSE);
    g_object_set_data_full(G_OBJECT(area), "zv-picture-box", state, FreePictureState);
    g_signal_connect(area, "draw", G_CALLBACK(DrawBanner), state);
    return area;
}

}  // namespace zv::gui::gtk
