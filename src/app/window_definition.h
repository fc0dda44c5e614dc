// SPDX-License-Identifier: MIT
// The main window as the program defines it: the window's own properties and one record per
// control, front to back. Written once; each GUI layer builds its window from this data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zv {

enum class ControlKind { Button, TransLabel, EditBox, PicBox, HtmlViewer };

// How a transparent label draws its text: raised (white at the place, then red one pixel right
// and down) or with a light shadow (white one pixel right and down, then red at the place).
enum class LabelEffect { None, Raised, LightShadow };
enum class LabelAlign { Left, Center, Right };

struct LabelFont {
    const char* faceName;  // in the ANSI code page (GBK)
    int32_t height;  // as LOGFONT.lfHeight: negative is the character height in pixels
    int32_t weight;
};

struct ControlDefinition {
    ControlKind kind;
    std::string_view name;  // 按钮1, 编辑框2, ... (the program's names, UTF-8 in the source)
    int32_t x, y;  // relative to the client area's top-left corner
    int32_t width, height;
    const char* text;  // initial text in GBK; "" for none
    bool takesFocus;  // reached with Tab
    // Transparent labels only.
    LabelFont font;
    LabelEffect effect;
    LabelAlign align;
    uint32_t textColor;  // 0x00BBGGRR, as a COLORREF
    uint32_t effectColor;
};

struct WindowDefinition {
    const char* title;  // GBK
    int32_t outerWidth;  // including frame and title bar
    int32_t outerHeight;
    const char* iconResource;  // the program's icon, as large and small icon
    std::span<const ControlDefinition> controls;  // stacking order, front to back
};

// The main window of the program.
const WindowDefinition& MainWindowDefinition();

// The control of the definition with this name, or null.
const ControlDefinition* FindControl(const WindowDefinition& window, std::string_view name);

}  // namespace zv
