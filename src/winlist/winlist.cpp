// SPDX-License-Identifier: MIT
// The window list, the search for a process's window and the notice box, over the window system
// of top_windows.h and message_box.h.
#include "winlist/winlist.h"

#include "winlist/message_box.h"
#include "winlist/top_windows.h"

namespace zv {

WindowList gWindowList;

namespace {

// "友情提醒" in the ANSI code page (GBK).
constexpr const char* kDefaultNoticeTitle = "\xD3\xD1\xC7\xE9\xCC\xE1\xD0\xD1";

}  // namespace

const WindowInfo& WindowList::Item(int32_t i) const
{
    static const WindowInfo empty;
    if (i < 1 || i > Count()) return empty;
    return items_[static_cast<std::size_t>(i - 1)];
}

void WindowList::Clear()
{
    items_.clear();
    items_.shrink_to_fit();
}

int32_t EnumTopWindows(WindowList& list)
{
    // The enumeration callback collects into the global list; the caller gets a copy of it, and
    // the global list is empty again afterwards.
    desktop::CollectVisibleTopWindows();
    WindowList snapshot = gWindowList;
    list = std::move(snapshot);
    gWindowList.Clear();
    return list.Count();
}

WindowHandle FindProcessWindow(uint32_t processId)
{
    WindowList windows;
    const int32_t count = EnumTopWindows(windows);
    WindowHandle found = 0;
    for (int32_t i = 1; i <= count; ++i) {
        if (windows.Item(i).processId == processId) {
            found = windows.Item(i).handle;
            break;
        }
    }
    return found;
}

int32_t NoticeBox(const Text& message, std::optional<int32_t> style, std::optional<Text> title,
                  std::optional<WindowHandle> owner)
{
    const WindowHandle ownerWindow = owner ? *owner : FindProcessWindow(CurrentProcessId());
    const Text caption = title ? *title : Text(kDefaultNoticeTitle);
    const int32_t boxStyle = style ? *style : kMbIconInformation;
    return desktop::ShowMessageBox(ownerWindow, message, caption, boxStyle) - 1;
}

}  // namespace zv
