// SPDX-License-Identifier: MIT
#include "app/window_definition.h"

#include <iterator>

namespace zv {
namespace {

// COLORREF is 0x00BBGGRR, so 0x0000FF is full red and 0xFFFFFF white.
constexpr uint32_t kRed = 0x0000FF;  // COLORREF: red in the low byte
constexpr uint32_t kWhite = 0xFFFFFF;

// 宋体, normal weight, at the character height of the label.
constexpr LabelFont SongTi(int32_t pixels) { return {"\xCB\xCE\xCC\xE5", -pixels, 400}; }
// A null face: the win32 label makes no font and the cairo one uses its fallback families.
constexpr LabelFont kNoFont = {nullptr, 0, 0};

// Listed front to back: the labels lie in front of the picture box at 0,0 of size 528 by 106, so
// "新地址：" at y 80, height 22, stays inside the banner and is drawn over it.
constexpr ControlDefinition kControls[] = {
    // kind, name, x, y, width, height, text, takes focus, font, effect, align, colours
    {ControlKind::Button, "按钮2", 250, 76, 69, 24, "\xB8\xB4\xD6\xC6" /* 复制 */, true, kNoFont, LabelEffect::None,
     LabelAlign::Center, 0, 0},
    {ControlKind::TransLabel, "透明标签3", 8, 80, 49, 22, "\xD0\xC2\xB5\xD8\xD6\xB7\xA3\xBA" /* 新地址： */, false,
     SongTi(12), LabelEffect::LightShadow, LabelAlign::Right, kRed, kWhite},
    {ControlKind::TransLabel, "透明标签2", 8, 42, 49, 22, "\xB5\xD8\xD6\xB7\xA3\xBA" /* 地址： */, false, SongTi(12),
     LabelEffect::LightShadow, LabelAlign::Right, kRed, kWhite},
    {ControlKind::TransLabel, "透明标签1", 173, 6, 208, 23, "Zorvane", false, SongTi(16), LabelEffect::Raised,
     LabelAlign::Center, kRed, kWhite},
    {ControlKind::Button, "按钮1", 250, 40, 69, 24, "\xD7\xAA\xBB\xBB" /* 转换 */, true, kNoFont, LabelEffect::None,
     LabelAlign::Center, 0, 0},
    {ControlKind::EditBox, "编辑框2", 64, 76, 176, 24, "", true, kNoFont, LabelEffect::None, LabelAlign::Left, 0x000000,
     0},
    {ControlKind::EditBox, "编辑框1", 64, 40, 176, 24, "", true, kNoFont, LabelEffect::None, LabelAlign::Left, 0x000000,
     0},
    {ControlKind::PicBox, "图片框1", 0, 0, 528, 106, "", false, kNoFont, LabelEffect::None, LabelAlign::Left, 0, 0},
    {ControlKind::HtmlViewer, "超文本浏览框1", -2, 104, 544, 248, "", true, kNoFont, LabelEffect::None,
     LabelAlign::Left, 0, 0},
};

// The outer size, 529 by 344, counts the frame and title bar.
constexpr WindowDefinition kMainWindow = {
    "Zorvane by\xA3\xBATamsel",  // Zorvane by：Tamsel
    529,
    344,
    "DEFAULT_ICON",
    std::span<const ControlDefinition>(kControls, std::size(kControls)),
};

}  // namespace

// A reference to a constant object that lives as long as the program.
const WindowDefinition& MainWindowDefinition() { return kMainWindow; }

// A linear search in definition order; the first control whose name matches byte for byte wins.
const ControlDefinition* FindControl(const WindowDefinition& window, std::string_view name)
{
    for (const ControlDefinition& c : window.controls) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace zv
