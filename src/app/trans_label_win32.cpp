// SPDX-License-Identifier: MIT
// The transparent label: a child window with WS_EX_TRANSPARENT and no background brush that
// erases nothing and paints only its text, in the label's font and effect, over what lies behind.
#include <windows.h>

#include <string>

#include "app/controls_win32.h"
#include "app/window_definition.h"

namespace zv::gui::win32 {
namespace {

// Null when the definition names no face, and Paint then uses DEFAULT_GUI_FONT; the height goes in
// as lfHeight, so SongTi(12), which gives -12, asks for a character height of 12 pixels.
// LabelState owns and deletes the font.
HFONT CreateLabelFont(const LabelFont& font)
{
    if (!font.faceName) return nullptr;
    LOGFONTA description = {};
    description.lfHeight = font.height;
    description.lfWeight = font.weight;
    description.lfCharSet = DEFAULT_CHARSET;
    description.lfOutPrecision = OUT_DEFAULT_PRECIS;
    description.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    description.lfQuality = PROOF_QUALITY;
    description.lfPitchAndFamily = DEFAULT_PITCH;
    // lstrcpynA stops at LF_FACESIZE - 1 characters and always ends with a null, so a longer face
    // name is cut.
    lstrcpynA(description.lfFaceName, font.faceName, LF_FACESIZE);
    return CreateFontIndirectA(&description);
}

// The label's definition (the lpParam of CreateWindowExA) and the font made from it.
struct LabelState {
    // Without an lpParam the label has no definition and no font, and Paint draws nothing.
    explicit LabelState(const CREATESTRUCTA& create)
        : definition(static_cast<const ControlDefinition*>(create.lpCreateParams)),
          font(definition ? CreateLabelFont(definition->font) : nullptr)
    {}
    ~LabelState()
    {
        if (font) DeleteObject(font);
    }
    LabelState(const LabelState&) = delete;
    LabelState& operator=(const LabelState&) = delete;

    const ControlDefinition* definition;
    HFONT font;  // null: DEFAULT_GUI_FONT
};

void Paint(HWND window, const LabelState* state)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    // The text is read on each paint, so a text set through WM_SETTEXT shows on the next paint.
    const Text text = WindowText(window);
    if (dc && state && state->definition && !text.Empty()) {
        const ControlDefinition& label = *state->definition;
        RECT place;
        GetClientRect(window, &place);
        // The client rectangle one pixel right and down, for the second pass of an effect.
        RECT moved = place;
        OffsetRect(&moved, 1, 1);
        UINT format = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
        if (label.align == LabelAlign::Center) format |= DT_CENTER;
        if (label.align == LabelAlign::Right) format |= DT_RIGHT;

        // The old font is put back before EndPaint.
        const HGDIOBJ oldFont = SelectObject(dc, state->font ? state->font : GetStockObject(DEFAULT_GUI_FONT));
        // TRANSPARENT keeps DrawTextA from filling the cells, so only the glyphs cover what lies
        // behind.
        SetBkMode(dc, TRANSPARENT);
        const int length = TextLength(text);
        auto draw = [&](COLORREF color, RECT where) {
            SetTextColor(dc, color);
            DrawTextA(dc, text.CStr(), length, &where, format);
        };
        // In both effects the text colour is drawn last and lies on top: Raised puts it one pixel
        // right and down, LightShadow puts the effect colour there.
        switch (label.effect) {
        case LabelEffect::Raised:
            draw(label.effectColor, place);
            draw(label.textColor, moved);
            break;
        case LabelEffect::LightShadow:
            draw(label.effectColor, moved);
            draw(label.textColor, place);
            break;
        case LabelEffect::None: draw(label.textColor, place); break;
        }
        SelectObject(dc, oldFont);
    }
    EndPaint(window, &paint);
}

// A new text: what lay behind the old one is drawn again, then the label over it.
void RedrawBehind(HWND window)
{
    HWND parent = GetParent(window);
    if (!parent) return;
    RECT place;
    GetWindowRect(window, &place);
    // Two points turn the screen rectangle into one in the parent's client coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&place), 2);
    // RDW_ERASE repaints the parent's background under the old text; RDW_ALLCHILDREN makes this
    // label paint again over it.
    RedrawWindow(parent, &place, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const LabelState* state = KeepWindowState<LabelState>(window, message, lParam);
    switch (message) {
    // Claims the background as erased, so nothing behind the text is painted over.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: Paint(window, state); return 0;
    case WM_SETTEXT: {
        // The default handling stores the new text first, so the redraw reads it.
        const LRESULT result = DefWindowProcA(window, message, wParam, lParam);
        RedrawBehind(window);
        return result;
    }
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// No background brush is given.
bool RegisterLabelClass(HINSTANCE instance) { return RegisterOwnClass(instance, kLabelClass, LabelProc, nullptr); }

}  // namespace zv::gui::win32
