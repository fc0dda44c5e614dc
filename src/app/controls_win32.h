// The window classes of ours that the main window's controls use on win32, besides the system's
// BUTTON and EDIT: the transparent label, the picture box with the banner, and the browser pane
// that hosts the web-browser control. Each registers once per process with the module's instance.
#pragma once

#include <windows.h>

#include "text/text.h"

namespace zv::gui::win32 {

// The control's definition (const ControlDefinition*) is the lpParam of CreateWindowExA.
inline constexpr char kLabelClass[] = "ZorvaneTransLabel";
inline constexpr char kPictureClass[] = "ZorvanePictureBox";
inline constexpr char kBrowserPaneClass[] = "ZorvaneBrowserPane";

// Registers a window class of ours: redrawn whole when resized, with double clicks and the arrow
// cursor. True also when the class is registered already.
bool RegisterOwnClass(HINSTANCE instance, const char* name, WNDPROC proc, HBRUSH background, HICON icon = nullptr,
                      HICON smallIcon = nullptr);

bool RegisterLabelClass(HINSTANCE instance);
bool RegisterPictureClass(HINSTANCE instance);
bool RegisterBrowserPaneClass(HINSTANCE instance);

// The window's whole text (GetWindowTextA); the empty Text when it has none.
Text WindowText(HWND window);

// Stores the pane's address and navigates the browser control there.
void NavigateBrowserPane(HWND pane, const Text& address);

// The keys that the main window handles before its controls see them (Esc closes the window, Tab
// and Shift+Tab move the focus). True when the key was taken; the window from which it came may
// be destroyed then.
bool HandleWindowKey(HWND from, WPARAM key);

}  // namespace zv::gui::win32
