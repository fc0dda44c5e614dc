// SPDX-License-Identifier: MIT
#include "app/handlers.h"

#include "app/program_directory.h"
#include "app/window_request_host.h"
#include "convert/convert_command.h"

namespace zv {
namespace {

// Binds the main window's events to the program's actions: on creation the window becomes layered
// with kWhite as its colour key and the browser pane opens index.html from the program directory;
// a click runs Convert or copies 编辑框2, chosen by the button's name.
constexpr uint32_t kWhite = 0xFFFFFF;

// The Convert command's view of the main window's edit boxes.
class MainWindowEditBoxes final : public EditBoxes {
public:
    Text ReadEditBox(std::string_view name) override { return gui::ControlText(name); }
    void SetEditBox(std::string_view name, const Text& value) override { gui::SetControlText(name, value); }
};

}  // namespace

void OnMainWindowCreated()
{
    const WindowHandle window = gui::MainWindowHandle();
    // The layered style must come first; layered attributes apply only to windows that have it.
    gui::SetExtendedStyle(window, gui::kExStyleLayered);
    gui::SetLayeredAttributes(window, kWhite, 255, gui::kLayeredColorKey);
    const Text page = TextConcat(ProgramDirectory(), Text("/index.html"));
    gui::SetBrowserAddress("超文本浏览框1", page);
}

void OnButtonClicked(std::string_view controlName)
{
    if (controlName == "按钮1") {
        MainWindowEditBoxes boxes;
        WindowRequestHost host;
        ConvertCommand(boxes, host);
    } else if (controlName == "按钮2") {
        CopyResultToClipboard();
    }
}

void CopyResultToClipboard()
{
    const Text text = gui::ControlText("编辑框2");
    // The text is read before the clipboard is opened; if opening fails nothing is copied.
    if (!gui::OpenClipboardNoOwner()) return;
    gui::EmptyClipboard();
    gui::SetClipboardText(text);
    gui::CloseClipboard();
}

gui::WindowEvents MainWindowEvents() { return {OnMainWindowCreated, OnButtonClicked}; }

}  // namespace zv
