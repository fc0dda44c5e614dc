// SPDX-License-Identifier: MIT
// The handlers of the main window, written once over the GUI layer.
#pragma once

#include <string_view>

#include "app/gui.h"

namespace zv {

// The creation handler: the window becomes layered with white as its colour key, and the browser
// pane opens ProgramDirectory() + "/index.html".
void OnMainWindowCreated();

// The click of a button: 按钮1 runs the Convert command, 按钮2 the Copy handler.
void OnButtonClicked(std::string_view controlName);

// The Copy handler: the text of 编辑框2 goes to the clipboard as ANSI text.
void CopyResultToClipboard();

// The events of the main window, bound to the handlers above.
gui::WindowEvents MainWindowEvents();

}  // namespace zv
