// SPDX-License-Identifier: MIT
// Windows and queued calls of this process, made by the tests through the window system itself.
// win32: user32. linux: Xlib on a connection of the tests' own (windows with _NET_WM_PID, as GTK
// sets it) and the GLib default main context.
#pragma once

#include <cstdint>
#include <functional>

#include "text/text.h"
#include "winlist/winlist.h"

namespace zv::test {

// A top-level window of this process, titled and classed as asked (texts in the ANSI code page).
class TestWindow {
public:
    TestWindow(const Text& title, const Text& className, bool visible = true);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    WindowHandle Handle() const { return handle_; }
    void SetVisible(bool visible);
    // Puts the window in front of the other toplevels, without activating it.
    void Raise();

private:
    WindowHandle handle_ = 0;
};

// Waits until the window system has taken in what the tests asked of it.
void SyncWindowSystem();

// The threadId that EnumTopWindows records for a window made by this thread.
uint32_t ExpectedThreadId();

// Puts a call into this thread's queue of window messages, to be run when the message is
// dispatched.
void PostToQueue(std::function<void()> call);

}  // namespace zv::test
