// SPDX-License-Identifier: MIT
// The window classes of ours that the main window's controls use on win32, besides the system's
// BUTTON and EDIT: the transparent label, the picture box with the banner, and the browser pane
// that hosts the web-browser control. Each registers once per process with the module's instance.
#pragma once

#include <windows.h>

#include <new>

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

// The state that each window of a class of ours owns, kept in its GWLP_USERDATA. The class's
// window procedure hands every message here first: at WM_NCCREATE the state is made from the
// creation data (State(const CREATESTRUCTA&)), at WM_NCDESTROY it is deleted, its destructor
// releasing what it holds. Gives the window's state: null before WM_NCCREATE, from WM_NCDESTROY on,
// and when there was no memory for it.
template <typename State>
State* KeepWindowState(HWND window, UINT message, LPARAM lParam);

// The state that KeepWindowState keeps for the window, or null.
template <typename State>
State* WindowStateOf(HWND window)
{
    return reinterpret_cast<State*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

template <typename State>
State* KeepWindowState(HWND window, UINT message, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* state = new (std::nothrow) State(*reinterpret_cast<const CREATESTRUCTA*>(lParam));
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        return state;
    }
    State* state = WindowStateOf<State>(window);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        delete state;
        return nullptr;
    }
    return state;
}

// The window's whole text (GetWindowTextA); the empty Text when it has none.
Text WindowText(HWND window);

// Stores the pane's address and navigates the browser control there.
void NavigateBrowserPane(HWND pane, const Text& address);

// The keys that the main window handles before its controls see them (Esc closes the window, Tab
// and Shift+Tab move the focus). True when the key was taken; the window from which it came may
// be destroyed then.
bool HandleWindowKey(HWND from, WPARAM key);

}  // namespace zv::gui::win32
