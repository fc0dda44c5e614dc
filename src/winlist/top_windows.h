// SPDX-License-Identifier: MIT
// The desktop's top-level windows, as the window system lists them.
// win32: user32's EnumWindows. linux: the X server's window tree, through Xlib.
// Both files also give CurrentProcessId of winlist.h.
#pragma once

#include <cstdint>

#include "winlist/winlist.h"

namespace zv::desktop {

// Walks the top-level windows front to back and appends an entry for every visible one to
// gWindowList, from the enumeration callback.
void CollectVisibleTopWindows();

}  // namespace zv::desktop
