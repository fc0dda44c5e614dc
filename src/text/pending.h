// SPDX-License-Identifier: MIT
// The thread's queue of window messages, as the main message loop and the code that waits on
// the network between reads see it.
//
// win32: the thread's message queue; the quit request is WM_QUIT (PostQuitMessage).
// linux: the GTK (GLib) default main context; the quit request is a process-wide flag with its
// code, set by PostQuitRequest and taken by the main loop (RunMessageLoop or TakeQuitRequest).
// While it is set, ProcessPendingMessages dispatches nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace zv {

// Handles the window messages already waiting in the calling thread's queue, as the main message
// loop would, and returns when the queue is empty or the next message is the quit request, which
// stays queued for the main loop.
void ProcessPendingMessages();

// Asks the main message loop to end with the code (PostQuitMessage). The request stays pending
// until the main loop takes it; a later request replaces the code of a pending one.
void PostQuitRequest(int32_t code);

// Whether a quit request is pending; it stays pending.
bool QuitRequested();

// Takes the pending quit request and gives its code; nullopt when none is pending.
std::optional<int32_t> TakeQuitRequest();

// The main message loop: waits for and dispatches messages until a quit request arrives, takes
// it and returns its code.
int32_t RunMessageLoop();

}  // namespace zv
