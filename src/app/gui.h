// SPDX-License-Identifier: MIT
// The GUI layer: the one main window with its controls, the platform calls its handlers make,
// and the clipboard. The program's own code (start-up, the creation and Copy handlers) is written
// once over this header; each platform implements it in gui_<platform>.cpp, with one file per
// control of ours named alike on both (trans_label_*, picture_box_*, browser_pane_*).
//
// win32 (gui_win32.cpp with trans_label_win32.cpp, picture_box_com.cpp, browser_pane_com.cpp):
// user32 and GDI windows, a window class of ours for the transparent labels, the banner decoded by
// the Windows Imaging Component and drawn with StretchBlt, the web-browser control in a small OLE
// container, the layered window with its colour key, the Windows clipboard.
// linux (gui_gtk.cpp with trans_label_cairo.cpp, picture_box_pixbuf.cpp, browser_pane_webkit.cpp
// and main_window_x11.cpp): GTK 3, labels drawn with Pango and cairo, the banner decoded by
// GdkPixbuf, WebKitGTK for the browser pane, the colour key as an X shape (bounding and input)
// computed from an offscreen drawing of the window, the CLIPBOARD selection. Control texts are
// GBK in the program and UTF-8 in GTK: reading converts to GBK (a character GBK cannot hold
// becomes "?"), setting converts back.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/window_definition.h"
#include "text/text.h"
#include "winlist/winlist.h"

namespace zv::gui {

// Starts the GUI layer for this thread: OLE (OleInitialize) on win32, GTK on linux. False when it cannot start (no display): a fatal error of start-up.
bool InitGuiLayer();

// Tells the layer's components that the program ends and shuts the layer down (OleUninitialize
// when InitGuiLayer initialised OLE). Runs once, after the message loop or after a fatal error.
void ShutdownGuiLayer();

// Tells the user about a fatal error of start-up (a message box, or stderr without a display).
// message is UTF-8.
void ShowFatalError(std::string_view message);

struct WindowEvents {
    // Runs once, after the window and all its controls exist and before the window is shown.
    std::function<void()> created;
    // A click of a button, by the button's name; runs at once, also inside another handler that
    // lets pending messages run.
    std::function<void(std::string_view controlName)> clicked;
};

// Loads the main window: creates it hidden and centred on the screen, creates its controls and
// stacks them front to back, shows the controls, runs events.created, shows the window. False
// when the window cannot be made (a fatal error of start-up). When the window is destroyed later
// (close button, Alt+F4, Esc) the quit request with code 0 is posted (text/pending.h).
bool LoadMainWindow(const WindowDefinition& definition, WindowEvents events);

// The main window's handle for platform calls (HWND, or the X window of the toplevel); 0 before
// it exists and after it is destroyed.
WindowHandle MainWindowHandle();

// The text of a control of the main window, by name; the empty Text when the control or the
// window does not exist (any more).
Text ControlText(std::string_view name);

// Replaces the text of a control of the main window, by name; no handler runs as a consequence.
// Does nothing when the control or the window does not exist (any more).
void SetControlText(std::string_view name, const Text& text);

// Stores the address of a browser pane and navigates it there (an absolute path, or a URL).
void SetBrowserAddress(std::string_view name, const Text& address);

// The extended-style and layered-window calls of the creation handler, with the Windows values.
constexpr uint32_t kExStyleLayered = 0x00080000;  // WS_EX_LAYERED
constexpr uint32_t kLayeredColorKey = 0x00000001;  // LWA_COLORKEY
constexpr uint32_t kLayeredAlpha = 0x00000002;  // LWA_ALPHA
// SetWindowLongA(window, GWL_EXSTYLE, exStyle): replaces the whole extended style.
bool SetExtendedStyle(WindowHandle window, uint32_t exStyle);
// SetLayeredWindowAttributes: with kLayeredColorKey, pixels of exactly colorKey (0x00BBGGRR) are
// neither drawn nor hit by the mouse.
bool SetLayeredAttributes(WindowHandle window, uint32_t colorKey, uint8_t alpha, uint32_t flags);

// The clipboard, in the steps the Copy handler takes.
// Opens it for this program with no owner window; false when another program holds it.
bool OpenClipboardNoOwner();
// Empties it and makes this program its owner.
void EmptyClipboard();
// Puts the text there as ANSI text (CF_TEXT; on linux as UTF-8 on the CLIPBOARD selection, served
// while the program runs). False when the memory for it cannot be had: the clipboard stays empty.
bool SetClipboardText(const Text& text);
void CloseClipboard();

}  // namespace zv::gui
