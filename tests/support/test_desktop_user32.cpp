// SPDX-License-Identifier: MIT
#include <windows.h>

#include <memory>

#include "support/test_desktop.h"

namespace zv::test {
namespace {

// Builds real user32 windows for the tests and a message-only window that runs posted calls. Every
// change to a window ends with SyncWindowSystem, which dispatches this thread's pending messages
// so the effect is complete when the method returns. PostToQueue moves the call to the heap and
// passes the pointer in a kRunCall message. QueueProc takes ownership of that pointer and runs the
// call once. kRunCall sits above WM_APP so it cannot collide with system messages.
constexpr UINT kRunCall = WM_APP + 1;

LRESULT CALLBACK QueueProc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == kRunCall) {
        // The unique_ptr frees the heap copy after the call runs, even if the call throws.
        std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(l));
        (*call)();
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

// A message-only window, never listed among the toplevels, that runs the queued calls.
HWND QueueWindow()
{
    // Created once, by the first caller. A window's messages go to the thread that created it, so
    // queued calls run on that thread.
    static HWND window = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = QueueProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "ZvTestQueue";
        RegisterClassA(&wc);
        // HWND_MESSAGE as parent makes the window message-only.
        return CreateWindowExA(0, "ZvTestQueue", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }();
    return window;
}

void EnsureClass(const Text& className)
{
    WNDCLASSA wc{};
    // A class already registered in this module is reused, so several windows can share one class
    // name.
    if (GetClassInfoA(GetModuleHandleA(nullptr), className.CStr(), &wc)) return;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // A system colour index plus one is the form WNDCLASS takes for a system-colour background.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = className.CStr();
    RegisterClassA(&wc);
}

}  // namespace

TestWindow::TestWindow(const Text& title, const Text& className, bool visible)
{
    EnsureClass(className);
    HWND window = CreateWindowExA(0, className.CStr(), title.CStr(), WS_OVERLAPPEDWINDOW, 40, 40, 240, 120, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
    handle_ = reinterpret_cast<WindowHandle>(window);
    // SW_SHOWNOACTIVATE shows the window without taking focus from whatever has it.
    if (visible) ShowWindow(window, SW_SHOWNOACTIVATE);
    SyncWindowSystem();
}

TestWindow::~TestWindow()
{
    DestroyWindow(reinterpret_cast<HWND>(handle_));
    SyncWindowSystem();
}

void TestWindow::SetVisible(bool visible)
{
    ShowWindow(reinterpret_cast<HWND>(handle_), visible ? SW_SHOWNOACTIVATE : SW_HIDE);
    SyncWindowSystem();
}

void TestWindow::Raise()
{
    SetWindowPos(reinterpret_cast<HWND>(handle_), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SyncWindowSystem();
}

void SyncWindowSystem()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // WM_QUIT is posted again before stopping, so the caller's own message loop still sees it.
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

uint32_t ExpectedThreadId() { return GetCurrentThreadId(); }

void PostToQueue(std::function<void()> call)
{
    auto* heap = new std::function<void()>(std::move(call));
    // When the post fails, no message carries the pointer, so it is deleted here.
    if (!PostMessageA(QueueWindow(), kRunCall, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

}  // namespace zv::test
