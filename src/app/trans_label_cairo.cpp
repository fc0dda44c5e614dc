// SPDX-License-Identifier: MIT
// The transparent label: a drawing area without a window of its own that erases nothing and paints
// only its text with Pango and cairo, in the label's font and effect, over what lies behind it.
#include <gtk/gtk.h>

#include <string>

#include "app/controls_gtk.h"
#include "app/window_definition.h"

namespace zv::gui::gtk {
namespace {

constexpr char kStateKey[] = "zv-trans-label";

struct LabelState {
    const ControlDefinition* definition = nullptr;
    std::string text;  // UTF-8, as it is drawn
};

LabelState* StateOf(GtkWidget* label)
{
    return static_cast<LabelState*>(g_object_get_data(G_OBJECT(label), kStateKey));
}

// 0x00BBGGRR to cairo's components.
void SetSourceColorRef(cairo_t* cr, uint32_t colorRef)
{
    cairo_set_source_rgb(cr, (colorRef & 0xFF) / 255.0, ((colorRef >> 8) & 0xFF) / 255.0,
                         ((colorRef >> 16) & 0xFF) / 255.0);
}

gboolean DrawLabel(GtkWidget* area, cairo_t* cr, gpointer data)
{
    const LabelState& label = *static_cast<const LabelState*>(data);
    const ControlDefinition& def = *label.definition;
    if (label.text.empty()) return FALSE;

    PangoLayout* layout = gtk_widget_create_pango_layout(area, label.text.c_str());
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

}  // namespace

GtkWidget* NewTransLabel(const ControlDefinition& definition)
{
    auto* state = new LabelState{&definition, Utf8Of(definition.text)};
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_has_window(area, FALSE);  // paints only its text over what lies behind it
    g_object_set_data_full(G_OBJECT(area), kStateKey, state,
                           [](gpointer data) { delete static_cast<LabelState*>(data); });
    g_signal_connect(area, "draw", G_CALLBACK(DrawLabel), state);
    return area;
}

Text TransLabelText(GtkWidget* label)
{
    const LabelState* state = StateOf(label);
    return state ? AnsiOf(state->text.c_str()) : Text();
}

void SetTransLabelText(GtkWidget* label, const Text& text)
{
    if (LabelState* state = StateOf(label)) state->text = Utf8Of(text);
}

}  // namespace zv::gui::gtk
