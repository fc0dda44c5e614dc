// SPDX-License-Identifier: MIT
// The message box of user32.
#include <windows.h>

#include "winlist/message_box.h"

namespace zv::desktop {

int32_t ShowMessageBox(WindowHandle owner, const Text& message, const Text& title, int32_t style)
{
    return MessageBoxA(reinterpret_cast<HWND>(owner), message.CStr(), title.CStr(), static_cast<UINT>(style));
}

}  // namespace zv::desktop
