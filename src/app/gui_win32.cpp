// SPDX-License-Identifier: MIT
// The GUI layer over user32 and GDI: the main window of a class of ours, the system's BUTTON and
// EDIT controls, our transparent labels, picture box and browser pane (controls_win32.h), the
// window's keys, the layered-window calls and the clipboard.
//
// Keys: the buttons and edit boxes are subclassed so that Esc and Tab reach the window before the
// control, in whichever message loop dispatches them (the main loop, or the web request's
// processing of pending messages); Enter and F1 stay the control's own.
#include <ole2.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/controls_win32.h"
#include "app/gui.h"
#include "text/codepage.h"
#include "text/pending.h"

namespace zv::gui {

using namespace win32;

namespace {

// Builds one main window from a WindowDefinition and runs it, with all state kept in the single
// Layer object. LoadMainWindow registers the classes, creates each control with ids counted up
// from kFirstControlId, stacks the controls front to back, computes the tab order and fires the
// created event. MainWindowProc then paints the background, colours edit boxes, turns button
// clicks into the clicked event by control name, restores focus on activation and empties the
// Layer on WM_DESTROY. Esc and Tab, from the window or from a subclassed control, go through
// HandleWindowKey, which closes the window or moves focus along layer.tabOrder.
constexpr char kMainClass[] = "ZorvaneMainWindow";
constexpr char kFatalTitle[] = "Zorvane";
constexpr int kFirstControlId = 1000;

// Pairs a definition with its created window; definition points into the WindowDefinition given to
// LoadMainWindow, which must outlive the window.
struct ControlWindow {
    const ControlDefinition* definition;
    HWND window;
};

struct Layer {
    bool oleStarted = false;
    HINSTANCE instance = nullptr;
    bool mainClassRegistered = false;
    HWND main = nullptr;
    std::vector<ControlWindow> controls;  // front to back; empty once the window is destroyed
    // Focus stops as sorted by TabOrder(), built only after every control exists.
    std::vector<HWND> tabOrder;
    // The child that had focus when the window was last deactivated; it may have been destroyed
    // since, so it is checked with IsWindow before use.
    HWND lastFocus = nullptr;
    // One brush for the background of every edit box, created with the main window and deleted at
    // its WM_NCDESTROY.
    HBRUSH editBrush = nullptr;
    WindowEvents events;
};

// The single instance: LoadMainWindow refuses a second main window while layer.main is set.
Layer layer;

// Linear search by name; with duplicate names the first in definition order wins, and nullptr
// comes back once the window is destroyed.
const ControlWindow* FindControlWindow(std::string_view name)
{
    for (const ControlWindow& c : layer.controls) {
        if (c.definition->name == name) return &c;
    }
    return nullptr;
}

const ControlWindow* FindControlWindow(HWND window)
{
    for (const ControlWindow& c : layer.controls) {
        if (c.window == window) return &c;
    }
    return nullptr;
}

void FocusControl(HWND control)
{
    SetFocus(control);
    // As in dialog boxes: an edit box reached by the keyboard has its text selected.
    char className[16] = {};
    // The buffer only needs room for "EDIT"; a longer class name is cut to 15 characters and
    // cannot compare equal.
    GetClassNameA(control, className, sizeof className);
    if (lstrcmpiA(className, "EDIT") == 0) SendMessageA(control, EM_SETSEL, 0, -1);
}

// Tab order: the controls that take focus, by their places, top to bottom and left to right.
std::vector<HWND> TabOrder()
{
    std::vector<const ControlWindow*> stops;
    for (const ControlWindow& c : layer.controls) {
        if (c.definition->takesFocus) stops.push_back(&c);
    }
    // Stable sort, so controls at the same place keep their definition order; stops at (10,40),
    // (200,10), (10,10) come out as (10,10), (200,10), (10,40).
    std::stable_sort(stops.begin(), stops.end(), [](const ControlWindow* a, const ControlWindow* b) {
        if (a->definition->y != b->definition->y) return a->definition->y < b->definition->y;
        return a->definition->x < b->definition->x;
    });
    std::vector<HWND> order;
    for (const ControlWindow* c : stops) order.push_back(c->window);
    return order;
}

void MoveFocus(HWND from, bool back)
{
    const std::vector<HWND>& order = layer.tabOrder;
    if (order.empty()) return;
    const auto n = static_cast<std::ptrdiff_t>(order.size());
    // When from is no stop, forward goes to the first stop and back to the last.
    std::ptrdiff_t next = back ? n - 1 : 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // A stop that contains from also matches, so focus inside a control's own child windows
        // counts as that control; with 3 stops, forward from index 2 gives (2+1)%3 = 0 and back
        // from 0 gives (0+3-1)%3 = 2.
        if (order[static_cast<std::size_t>(i)] == from || IsChild(order[static_cast<std::size_t>(i)], from)) {
            next = back ? (i + n - 1) % n : (i + 1) % n;
            break;
        }
    }
    FocusControl(order[static_cast<std::size_t>(next)]);
}

// The buttons' and edit boxes' window procedure in front of the system's, which is kept in the
// control's GWLP_USERDATA.
LRESULT CALLBACK ControlKeysProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Read on every message; HandleWindowKeysFirst stores it there before the swap, and when it is
    // 0 the default procedure is used.
    const auto system = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(control, GWLP_USERDATA));
    switch (message) {
    // Returning at once on true matters: Esc closes the main window synchronously, which can
    // destroy this control before HandleWindowKey returns.
    case WM_KEYDOWN:
        if (HandleWindowKey(control, wParam)) return 0;  // the control may be gone now
        break;
    case WM_CHAR:
        // The character that follows a handled Tab or Esc key is swallowed so the system procedure
        // does not act on it a second time.
        if (wParam == '\t' || wParam == VK_ESCAPE) return 0;  // taken at WM_KEYDOWN
        break;
    default: break;
    }
    return system ? CallWindowProcA(system, control, message, wParam, lParam)
                  : DefWindowProcA(control, message, wParam, lParam);
}

void HandleWindowKeysFirst(HWND control)
{
    // Order matters: the system procedure must be in GWLP_USERDATA before ControlKeysProc is
    // installed, because ControlKeysProc reads it on its first message.
    const LONG_PTR system = GetWindowLongPtrA(control, GWLP_WNDPROC);
    SetWindowLongPtrA(control, GWLP_USERDATA, system);
    SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlKeysProc));
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(window, &client);
        // Returning 1 tells the system the background is erased.
        FillRect(reinterpret_cast<HDC>(wParam), &client, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    case WM_CTLCOLOREDIT: {
        const HDC dc = reinterpret_cast<HDC>(wParam);
        // Text colour from the definition, black for an edit box not in layer.controls; without
        // the brush the default procedure picks the background.
        const ControlWindow* box = FindControlWindow(reinterpret_cast<HWND>(lParam));
        SetTextColor(dc, box ? box->definition->textColor : RGB(0, 0, 0));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        if (layer.editBrush) return reinterpret_cast<LRESULT>(layer.editBrush);
        break;
    }
    case WM_COMMAND:
        // An lParam of 0 means the command came from a menu or accelerator, not from a control.
        if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
            const ControlWindow* button = FindControlWindow(reinterpret_cast<HWND>(lParam));
            if (button && button->definition->kind == ControlKind::Button) {
                // The handler may let messages run that destroy the window: it works on copies.
                const std::string_view name = button->definition->name;
                // button points into layer.controls, which the handler can clear; name views the
                // definition's text and clicked is a copy, so both stay valid.
                const auto clicked = layer.events.clicked;
                if (clicked) clicked(name);
                return 0;
            }
        }
        break;
    case WM_KEYDOWN:
        if (HandleWindowKey(window, wParam)) return 0;
        break;
    case WM_ACTIVATE:
        // As a dialog box does: the focus goes back where it was when the window was left.
        if (LOWORD(wParam) == WA_INACTIVE) {
            // Only a focus inside this window is remembered; focus already in another program
            // leaves lastFocus as it was.
            HWND focus = GetFocus();
            if (focus && IsChild(window, focus)) layer.lastFocus = focus;
            return 0;
        }
        // A nonzero high word means the window is minimized, and focus is left to the default
        // procedure; otherwise the saved child wins while it exists, else the first tab stop.
        if (!HIWORD(wParam)) {
            HWND target = layer.lastFocus && IsWindow(layer.lastFocus) ? layer.lastFocus
                : layer.tabOrder.empty()                               ? nullptr
                                                                       : layer.tabOrder.front();
            if (target) {
                SetFocus(target);
                return 0;
            }
        }
        break;
    case WM_DESTROY:
        // Only the main window's destruction clears state, so later lookups by name find nothing.
        if (window == layer.main) {
            layer.main = nullptr;
            layer.controls.clear();
            layer.tabOrder.clear();
            layer.lastFocus = nullptr;
            PostQuitRequest(0);
        }
        return 0;
    case WM_NCDESTROY:
        // The edit boxes that used the brush are gone by now.
        if (layer.editBrush) {
            DeleteObject(layer.editBrush);
            layer.editBrush = nullptr;
        }
        break;
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterClasses(const WindowDefinition& definition)
{
    if (!layer.mainClassRegistered) {
        HICON icon = nullptr;
        HICON smallIcon = nullptr;
        // Without iconResource both icons stay nullptr; LR_SHARED icons belong to the system and
        // are not destroyed here.
        if (definition.iconResource) {
            icon = static_cast<HICON>(
                LoadImageA(layer.instance, definition.iconResource, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
            smallIcon =
                static_cast<HICON>(LoadImageA(layer.instance, definition.iconResource, IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
        }
        if (!RegisterOwnClass(layer.instance, kMainClass, MainWindowProc, nullptr, icon, smallIcon)) {
            return false;
        }
        layer.mainClassRegistered = true;
    }
    // Short-circuit: the first failing registration skips the rest and makes LoadMainWindow fail.
    return RegisterLabelClass(layer.instance) && RegisterPictureClass(layer.instance) &&
        RegisterBrowserPaneClass(layer.instance);
}

HWND CreateControl(HWND main, const ControlDefinition& control, int id)
{
    constexpr DWORD kChild = WS_CHILD | WS_CLIPSIBLINGS;
    // The id becomes the child's control ID through the menu parameter.
    const auto menu = reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    // Our own classes get the definition's address as creation parameter; only Button, EditBox and
    // HtmlViewer carry WS_TABSTOP.
    const void* self = &control;
    HWND window = nullptr;
    switch (control.kind) {
    case ControlKind::Button:
        window = CreateWindowExA(0, "BUTTON", control.text,
                                 kChild | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE, control.x,
                                 control.y, control.width, control.height, main, menu, layer.instance, nullptr);
        if (window) {
            // FALSE asks for no redraw, as the control is not shown yet.
            SendMessageA(window, WM_SETFONT, font, FALSE);
            HandleWindowKeysFirst(window);
        }
        break;
    case ControlKind::EditBox:
        window =
            CreateWindowExA(0, "EDIT", control.text, kChild | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL,
                            control.x, control.y, control.width, control.height, main, menu, layer.instance, nullptr);
        if (window) {
            SendMessageA(window, WM_SETFONT, font, FALSE);
            // A limit of 0 raises the edit box's text limit to its largest value instead of the
            // default.
            SendMessageA(window, EM_LIMITTEXT, 0, 0);
            HandleWindowKeysFirst(window);
        }
        break;
    case ControlKind::TransLabel:
        window = CreateWindowExA(WS_EX_TRANSPARENT, kLabelClass, control.text, kChild, control.x, control.y,
                                 control.width, control.height, main, menu, layer.instance, const_cast<void*>(self));
        break;
    case ControlKind::PicBox:
        window = CreateWindowExA(0, kPictureClass, "", kChild, control.x, control.y, control.width, control.height,
                                 main, menu, layer.instance, const_cast<void*>(self));
        break;
    case ControlKind::HtmlViewer:
        window = CreateWindowExA(0, kBrowserPaneClass, "", kChild | WS_TABSTOP, control.x, control.y, control.width,
                                 control.height, main, menu, layer.instance, const_cast<void*>(self));
        break;
    }
    // Stays nullptr for a failed creation or a kind not handled above; LoadMainWindow then
    // destroys the main window.
    return window;
}

}  // namespace

namespace win32 {

Text WindowText(HWND window)
{
    const int length = GetWindowTextLengthA(window);
    // A window with no text, or a failed query, gives an empty Text.
    if (length <= 0) return Text();
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const int got = GetWindowTextA(window, text.data(), length + 1);
    // Trimmed to the count actually copied, which can be less than the reported length.
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return Text(text);
}

bool RegisterOwnClass(HINSTANCE instance, const char* name, WNDPROC proc, HBRUSH background, HICON icon,
                      HICON smallIcon)
{
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    // CS_DBLCLKS lets windows of the class receive double-click messages.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    wc.hIcon = icon;
    wc.hIconSm = smallIcon;
    wc.lpszClassName = name;
    // A class that already exists counts as registered, so a repeated call succeeds.
    return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

bool HandleWindowKey(HWND from, WPARAM key)
{
    HWND main = layer.main;
    // Keys from windows outside the main window, or when there is none, are left to their own
    // handlers.
    if (!main || (from != main && !IsChild(main, from))) return false;
    if (key == VK_ESCAPE) {
        // Synchronous: the window and its controls may be destroyed by the time this returns.
        SendMessageA(main, WM_CLOSE, 0, 0);
        return true;
    }
    if (key == VK_TAB) {
        // GetKeyState is negative while Shift is down, so Shift+Tab moves back.
        MoveFocus(from, GetKeyState(VK_SHIFT) < 0);
        return true;
    }
    return false;
}

}  // namespace win32

bool InitGuiLayer()
{
    layer.instance = GetModuleHandleA(nullptr);
    if (FAILED(OleInitialize(nullptr))) return false;
    // Recorded so ShutdownGuiLayer calls OleUninitialize only after a successful start.
    layer.oleStarted = true;
    return true;
}

void ShutdownGuiLayer()
{
    // The window goes first: its WM_DESTROY empties the Layer, and a class cannot be unregistered
    // while windows of it exist.
    if (layer.main) DestroyWindow(layer.main);
    layer.events = {};
    if (layer.mainClassRegistered) {
        UnregisterClassA(kMainClass, layer.instance);
        layer.mainClassRegistered = false;
    }
    UnregisterClassA(kLabelClass, layer.instance);
    UnregisterClassA(kPictureClass, layer.instance);
    UnregisterClassA(kBrowserPaneClass, layer.instance);
    if (layer.oleStarted) {
        OleUninitialize();
        layer.oleStarted = false;
    }
}

void ShowFatalError(std::string_view message)
{
    // UTF-8 to UTF-16 to the ANSI code page, as MessageBoxA expects; with no owner it shows even
    // without a main window.
    const std::string ansi = nls::FromWide(nls::kAnsiCodePage, nls::ToWide(nls::kUtf8, message));
    MessageBoxA(nullptr, ansi.c_str(), kFatalTitle, MB_OK | MB_ICONERROR);
}

bool LoadMainWindow(const WindowDefinition& definition, WindowEvents events)
{
    if (layer.main || !RegisterClasses(definition)) return false;
    // Stored before creation so WM_COMMAND and the created call find them.
    layer.events = std::move(events);

    // Centred on the screen by outer size: a 1920-pixel screen and an 800-pixel window give left =
    // 560; a window wider than the screen gets a negative offset.
    const int left = (GetSystemMetrics(SM_CXSCREEN) - definition.outerWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - definition.outerHeight) / 2;
    HWND main =
        CreateWindowExA(0, kMainClass, definition.title, WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, left, top,
                        definition.outerWidth, definition.outerHeight, nullptr, nullptr, layer.instance, nullptr);
    if (!main) return false;
    layer.main = main;
    // If this fails it stays nullptr and WM_CTLCOLOREDIT leaves the background to the default
    // procedure.
    layer.editBrush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));

    int id = kFirstControlId;
    for (const ControlDefinition& control : definition.controls) {
        HWND window = CreateControl(main, control, id++);
        if (!window) {
            // WM_DESTROY then clears the controls already made and posts the quit request.
            DestroyWindow(main);
            return false;
        }
        // Keeps the address of the definition's own element.
        layer.controls.push_back({&control, window});
    }
    // Front to back as the definition lists them.
    HWND above = HWND_TOP;
    for (const ControlWindow& c : layer.controls) {
        // Each control goes just below the previous one, so earlier entries draw over later ones
        // where they overlap.
        SetWindowPos(c.window, above, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        above = c.window;
    }
    // SW_SHOWNA shows without activating; the main window is still hidden.
    for (const ControlWindow& c : layer.controls) ShowWindow(c.window, SW_SHOWNA);
    layer.tabOrder = TabOrder();

    if (layer.events.created) layer.events.created();
    // The created handler may have destroyed the window, which set layer.main to nullptr.
    if (!layer.main) return false;
    ShowWindow(main, SW_SHOW);
    return true;
}

WindowHandle MainWindowHandle() { return reinterpret_cast<WindowHandle>(layer.main); }

Text ControlText(std::string_view name)
{
    const ControlWindow* control = FindControlWindow(name);
    return control ? WindowText(control->window) : Text();
}

void SetControlText(std::string_view name, const Text& text)
{
    if (const ControlWindow* control = FindControlWindow(name)) SetWindowTextA(control->window, text.CStr());
}

void SetBrowserAddress(std::string_view name, const Text& address)
{
    const ControlWindow* control = FindControlWindow(name);
    // Names that are not browser panes are ignored.
    if (control && control->definition->kind == ControlKind::HtmlViewer) NavigateBrowserPane(control->window, address);
}

bool SetExtendedStyle(WindowHandle window, uint32_t exStyle)
{
    // The previous style can be 0 on success, so the error is cleared first and 0 counts as
    // failure only when an error was set.
    SetLastError(0);
    const LONG_PTR previous =
        SetWindowLongPtrA(reinterpret_cast<HWND>(window), GWL_EXSTYLE, static_cast<LONG_PTR>(exStyle));
    return previous != 0 || GetLastError() == 0;
}

bool SetLayeredAttributes(WindowHandle window, uint32_t colorKey, uint8_t alpha, uint32_t flags)
{
    return SetLayeredWindowAttributes(reinterpret_cast<HWND>(window), colorKey, alpha, flags) != FALSE;
}

bool OpenClipboardNoOwner() { return ::OpenClipboard(nullptr) != FALSE; }

void EmptyClipboard() { ::EmptyClipboard(); }

bool SetClipboardText(const Text& text)
{
    const std::string_view bytes = text.View();
    // CF_TEXT needs a moveable block with a terminating zero, hence size + 1 bytes.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size() + 1);
    if (!block) return false;
    void* memory = GlobalLock(block);
    if (!memory) {
        GlobalFree(block);
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(memory));
    static_cast<char*>(memory)[bytes.size()] = '\0';
    GlobalUnlock(block);
    // The caller must have opened and emptied the clipboard; once this succeeds the system owns
    // the block.
    if (!SetClipboardData(CF_TEXT, block)) {
        GlobalFree(block);  // still ours when the clipboard did not take it
        return false;
    }
    return true;
}

void CloseClipboard() { ::CloseClipboard(); }

}  // namespace zv::gui
