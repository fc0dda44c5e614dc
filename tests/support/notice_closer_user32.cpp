// SPDX-License-Identifier: MIT
// The notice closer over user32: a watcher thread looks for the dialog boxes (class "#32770") of
// the thread that made the closer and posts them the command of the chosen button. All it asks
// of the box's thread goes through messages with a time limit, so it cannot hang on it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/notice_closer.h"

namespace zv::test {
namespace {

// Closes the dialog boxes of the thread that built the closer, from a watcher thread that checks
// every kPoll (20 ms). Each round lists the creator thread's visible "#32770" windows. A box not
// yet in `handled` is read by Inspect, appended to `seen` under the mutex, and acted on. A box
// still open kFallback (500 ms) after its last action gets PressDefault again, once per 500 ms.
// The destructor stops the loop and joins the watcher, and Seen() copies `seen` under the same
// mutex.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kFallback = std::chrono::milliseconds(500);
constexpr UINT kSendTimeoutMs = 2000;

// SMTO_ABORTIFHUNG plus the 2 s limit means a hung or busy box costs at most 2 s per call. A
// failure or timeout comes back as 0, which callers cannot tell apart from a real answer of 0.
LRESULT SendWithTimeout(HWND window, UINT message, WPARAM w, LPARAM l)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(window, message, w, l, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result)) return 0;
    return static_cast<LRESULT>(result);
}

Text WindowText(HWND window)
{
    char buffer[4096] = {};
    // If the send fails or times out, the buffer keeps its zero fill and the text comes back
    // empty.
    SendWithTimeout(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    // Forces a terminator even when the window filled all 4096 bytes.
    buffer[sizeof buffer - 1] = '\0';
    return Text(static_cast<const char*>(buffer));
}

std::string ClassOf(HWND window)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// Returns 0 for no icon, a kMbIcon* style when the handle is one of the four stock system icons
// LoadIconA hands out for a null instance, and -1 for any other icon. The match is by handle
// identity, not by image.
int32_t IconOf(HICON icon)
{
    if (!icon) return 0;
    const struct {
        LPCSTR id;
        int32_t style;
    } icons[] = {{IDI_HAND, kMbIconError},
                 {IDI_QUESTION, kMbIconQuestion},
                 {IDI_EXCLAMATION, kMbIconWarning},
                 {IDI_ASTERISK, kMbIconInformation}};
    for (const auto& i : icons) {
        if (LoadIconA(nullptr, i.id) == icon) return i.style;
    }
    return -1;
}

SeenNotice Inspect(HWND box)
{
    SeenNotice notice;
    notice.title = WindowText(box);
    notice.owner = reinterpret_cast<WindowHandle>(GetWindow(box, GW_OWNER));
    // Buttons are gathered with their screen left edge so they can be reported in visual order
    // rather than child order.
    std::vector<std::pair<LONG, int32_t>> buttons;  // left edge, id
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child)) continue;
        const std::string cls = ClassOf(child);
        if (lstrcmpiA(cls.c_str(), "Button") == 0) {
            RECT r{};
            GetWindowRect(child, &r);
            buttons.emplace_back(r.left, GetDlgCtrlID(child));
        } else if (lstrcmpiA(cls.c_str(), "Static") == 0) {
            const LONG style = GetWindowLongA(child, GWL_STYLE);
            if ((style & SS_TYPEMASK) == SS_ICON) {
                const int32_t icon = IconOf(reinterpret_cast<HICON>(SendWithTimeout(child, STM_GETICON, 0, 0)));
                // A static with no icon gives 0 and leaves an icon already found in place. An
                // unknown icon gives -1, which is stored.
                if (icon != 0) notice.icon = icon;
            } else if (notice.message.Empty()) {
                notice.message = WindowText(child);
            }
        }
    }
    // The sort is stable, so buttons with the same left edge keep their child order. Example:
    // IDCANCEL at left 300 and IDOK at left 200 come out as {IDOK, IDCANCEL}.
    std::stable_sort(buttons.begin(), buttons.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& b : buttons) notice.buttons.push_back(b.second);
    return notice;
}

BOOL CALLBACK CollectBox(HWND window, LPARAM boxes)
{
    // Returns TRUE in every case so EnumThreadWindows visits all of the thread's top-level
    // windows.
    if (IsWindowVisible(window) && ClassOf(window) == "#32770")
        reinterpret_cast<std::vector<HWND>*>(boxes)->push_back(window);
    return TRUE;
}

// The button drawn as the default one (BS_DEFPUSHBUTTON), else the dialog's default id.
void PressDefault(HWND box)
{
    int id = 0;
    // The loop ends at the first visible BS_DEFPUSHBUTTON, because `!id` becomes false.
    for (HWND child = GetWindow(box, GW_CHILD); child && !id; child = GetWindow(child, GW_HWNDNEXT)) {
        if (IsWindowVisible(child) && lstrcmpiA(ClassOf(child).c_str(), "Button") == 0 &&
            (GetWindowLongA(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            id = GetDlgCtrlID(child);
    }
    if (!id) {
        const LRESULT def = SendWithTimeout(box, DM_GETDEFID, 0, 0);
        // DM_GETDEFID carries DC_HASDEFID in the high word when the low word is a valid id. A
        // timed-out send yields 0, so that case also falls back to IDOK.
        id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
    }
    // Posted, not sent, so the watcher never waits on the box's thread. lParam is null when the
    // dialog has no control with that id.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
}

}  // namespace

struct NoticeCloser::Impl {
    int32_t action = kDefaultButton;
    // Id of the constructing thread; only its windows are enumerated.
    DWORD thread = 0;
    std::atomic<bool> stop{false};
    std::thread watcher;
    mutable std::mutex mutex;
    std::vector<SeenNotice> seen;
    // Box handle mapped to the time it was last acted on. Only the watcher thread touches it, so
    // it needs no lock.
    std::map<HWND, std::chrono::steady_clock::time_point> handled;

    void Act(HWND box)
    {
        // kCloseBox and kDefaultButton are special actions; any other value is taken as a button
        // id.
        if (action == kCloseBox) {
            PostMessageA(box, WM_CLOSE, 0, 0);
            return;
        }
        if (action != kDefaultButton) {
            // A chosen id that is missing or hidden in this box falls through to the default
            // button.
            if (HWND button = GetDlgItem(box, action); button && IsWindowVisible(button)) {
                PostMessageA(box, WM_COMMAND, MAKEWPARAM(action, BN_CLICKED), reinterpret_cast<LPARAM>(button));
                return;
            }
        }
        PressDefault(box);
    }

    void Poll()
    {
        std::vector<HWND> boxes;
        EnumThreadWindows(thread, CollectBox, reinterpret_cast<LPARAM>(&boxes));
        const auto now = std::chrono::steady_clock::now();
        // Forget boxes that are gone: a new one may get the same handle.
        for (auto it = handled.begin(); it != handled.end();) {
            // Dead handles are dropped before the lookup below, so a reused handle counts as a new
            // box and gets inspected.
            it = IsWindow(it->first) ? std::next(it) : handled.erase(it);
        }
        for (HWND box : boxes) {
            const auto it = handled.find(box);
            if (it != handled.end()) {
                if (now - it->second >= kFallback) {
                    it->second = now;
                    PressDefault(box);
                }
                continue;
            }
            // Inspect runs before Act so the record shows the box as it was before any button was
            // posted.
            SeenNotice notice = Inspect(box);
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(std::move(notice));
            }
            handled[box] = now;
            Act(box);
        }
    }
};

// Records the calling thread, so the closer watches boxes made by the thread that constructs it.
NoticeCloser::NoticeCloser(int32_t action) : impl_(std::make_unique<Impl>())
{
    impl_->action = action;
    impl_->thread = GetCurrentThreadId();
    Impl* impl = impl_.get();
    // The raw Impl pointer stays valid because the destructor joins the watcher before impl_ is
    // freed.
    impl_->watcher = std::thread([impl] {
        while (!impl->stop) {
            impl->Poll();
            std::this_thread::sleep_for(kPoll);
        }
    });
}

NoticeCloser::~NoticeCloser()
{
    // Stop is set first, so the watcher finishes at most its current round and sleep before join
    // returns.
    impl_->stop = true;
    impl_->watcher.join();
}

std::vector<SeenNotice> NoticeCloser::Seen() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy taken under the lock, so callers never share the vector the watcher appends
    // to.
    return impl_->seen;
}

}  // namespace zv::test
