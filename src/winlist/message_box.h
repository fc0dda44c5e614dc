// SPDX-License-Identifier: MIT
// The system's modal message box.
// win32: user32's MessageBoxA. linux: a GTK message dialog with the same buttons and results.
#pragma once

#include <cstdint>

#include "text/text.h"
#include "winlist/winlist.h"

namespace zv::desktop {

// As MessageBoxA(owner, message, title, style): the id of the button that closed the box, 0 when
// the box cannot be shown (no window system, an owner that is not a window, a style it refuses).
int32_t ShowMessageBox(WindowHandle owner, const Text& message, const Text& title, int32_t style);

}  // namespace zv::desktop
