// The transparent label: a child window with WS_EX_TRANSPARENT and no background brush that
// erases nothing and paints only its text, in the label's font and effect, over what lies behind.
#include <windows.h>

#include <string>

#include "app/controls_win32.h"
#include "app/window_definition.h"

namespace zv::gui::win32 {
namespace {

struct LabelState {
    const ControlDefinition* definition = nullptr;
    HFONT font = nullptr;  // null: DEFAULT_GUI_FONT
};

LabelState* StateOf(HWND window) { return reinterpret_cast<LabelState*>(GetWindowLongPtrA(window, GWLP_USERDATA)); }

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
    lstrcpynA(description.lfFaceName, font.faceName, LF_FACESIZE);
    return CreateFontIndirectA(&description);
}

void Paint(HWND window)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    const LabelState* state = StateOf(window);
    const Text text = WindowText(window);
    if (dc && state && state->definition && !text.Empty()) {
        const ControlDefinition& label = *state->definition;
        RECT place;
        GetClientRect(window, &place);
        RECT moved = place;
        OffsetRect(&moved, 1, 1);
        UINT format = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
        if (label.align == LabelAlign::Center) format |= DT_CENTER;
        if (label.align == LabelAlign::Right) format |= DT_RIGHT;

        const HGDIOBJ oldFont = SelectObject(dc, state->font ? state->font : GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(dc, TRANSPARENT);
        const int length = TextLength(text);
        auto draw = [&](COLORREF color, RECT where) {
            SetTextColor(dc, color);
            DrawTextA(dc, text.CStr(), length, &where, format);
        };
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
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&place), 2);
    RedrawWindow(parent, &place, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        auto* state = new LabelState;
        state->definition = static_cast<const ControlDefinition*>(create->lpCreateParams);
        if (state->definition) state->font = CreateLabelFont(state->definition->font);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        break;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: Paint(window); return 0;
    case WM_SETTEXT: {
        const LRESULT result = DefWindowProcA(window, message, wParam, lParam);
        RedrawBehind(window);
        return result;
    }
    case WM_NCDESTROY: {
        LabelState* state = StateOf(window);
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        if (state) {
            if (state->font) DeleteObject(state->font);
            delete state;
        }
        break;
    }
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

bool RegisterLabelClass(HINSTANCE instance) { return RegisterOwnClass(instance, kLabelClass, LabelProc, nullptr); }

}  // namespace zv::gui::win32
