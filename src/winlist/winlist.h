// SPDX-License-Identifier: MIT
// The window list and the notice box.
//
// EnumTopWindows takes a snapshot of the visible top-level windows of the desktop, front to back;
// FindProcessWindow picks from a fresh snapshot the frontmost one of a process; NoticeBox shows a
// modal message box owned, unless the caller names an owner, by that window of this process.
//
// win32: EnumWindows, GetWindowTextA, GetClassNameA and MessageBoxA of user32.
// linux: the X server's top-level windows (a window manager's _NET_CLIENT_LIST_STACKING or
// _NET_CLIENT_LIST, else the root's children) and a GTK message dialog. A window counts as
// visible when it is mapped and viewable or minimised (WM_STATE iconic), and is not an
// override-redirect popup; its process is its _NET_WM_PID. X11 records no creating thread, so
// threadId is 0 there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text/text.h"

namespace zv {

// HWND on win32, the X11 window id on linux; 0 is no window.
using WindowHandle = std::uintptr_t;

struct WindowInfo {
    WindowHandle handle = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    Text title;  // at most 255 bytes
    Text className;  // at most 49 bytes

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// An ordered list of window entries, numbered from 1 in the order in which they were added.
class WindowList {
public:
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    // Entry i, 1 <= i <= Count(); any other i gives an empty entry.
    const WindowInfo& Item(int32_t i) const;
    const std::vector<WindowInfo>& Items() const { return items_; }
    void Add(const WindowInfo& entry) { items_.push_back(entry); }
    // Releases every entry; the list is empty afterwards.
    void Clear();

private:
    std::vector<WindowInfo> items_;
};

// The process-wide collecting place of the enumeration: empty except while EnumTopWindows runs.
// The program empties it once more at its end (its exit routine calls Clear()).
extern WindowList gWindowList;

// Replaces the content of list with a snapshot of the visible top-level windows, front to back,
// and returns the number of entries.
int32_t EnumTopWindows(WindowList& list);

// The frontmost visible top-level window of the process, or 0.
WindowHandle FindProcessWindow(uint32_t processId);

// This process's identifier (GetCurrentProcessId / getpid).
uint32_t CurrentProcessId();

// MessageBoxA's style bits that NoticeBox understands, and its results (button ids).
constexpr int32_t kMbOk = 0x0;
constexpr int32_t kMbOkCancel = 0x1;
constexpr int32_t kMbAbortRetryIgnore = 0x2;
constexpr int32_t kMbYesNoCancel = 0x3;
constexpr int32_t kMbYesNo = 0x4;
constexpr int32_t kMbRetryCancel = 0x5;
constexpr int32_t kMbCancelTryContinue = 0x6;
constexpr int32_t kMbIconError = 0x10;
constexpr int32_t kMbIconQuestion = 0x20;
constexpr int32_t kMbIconWarning = 0x30;
constexpr int32_t kMbIconInformation = 0x40;
constexpr int32_t kMbDefButton2 = 0x100;
constexpr int32_t kMbDefButton3 = 0x200;
constexpr int32_t kMbDefButton4 = 0x300;
constexpr int32_t kIdOk = 1, kIdCancel = 2, kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7,
                  kIdTryAgain = 10, kIdContinue = 11;

// Shows a modal message box and returns the id of the button that closed it minus 1 (OK 0,
// Cancel 1, Abort 2, Retry 3, Ignore 4, Yes 5, No 6), or -1 when the box cannot be shown.
// A parameter not given takes its default: style kMbIconInformation (OK button, information
// icon), title "友情提醒", owner FindProcessWindow(CurrentProcessId()). A parameter given is used
// as it is, also when it is 0 or empty (owner 0: a box without owner, and no enumeration).
int32_t NoticeBox(const Text& message, std::optional<int32_t> style = std::nullopt,
                  std::optional<Text> title = std::nullopt, std::optional<WindowHandle> owner = std::nullopt);

}  // namespace zv
