// SPDX-License-Identifier: MIT
// The window list against real windows of this process, and the notice box closed from the test.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/notice_closer.h"
#include "support/test_desktop.h"
#include "winlist/winlist.h"

namespace zv {
namespace {

using test::NoticeCloser;
using test::SeenNotice;
using test::TestWindow;

const Text kVisibleTitle("zv visible \xBF\xC9\xBC\xFB\xB4\xB0\xBF\xDA");  // "可见窗口"
const Text kDefaultTitle("\xD3\xD1\xC7\xE9\xCC\xE1\xD0\xD1");  // "友情提醒"
const Text kMessage("\xCF\xFB\xCF\xA2 zv");  // "消息"

// Linear search of the 1-based list from 1 up to Count(); returns a pointer into the list, or
// nullptr when the handle is absent, valid only while the list is unchanged.
const WindowInfo* FindEntry(const WindowList& list, WindowHandle handle)
{
    for (int32_t i = 1; i <= list.Count(); ++i) {
        if (list.Item(i).handle == handle) return &list.Item(i);
    }
    return nullptr;
}

TEST(EnumTopWindows, ListsTheVisibleWindowWithItsProcessTitleAndClass)
{
    TestWindow visible(kVisibleTitle, "ZvTestVisible");
    TestWindow hidden("zv hidden", "ZvTestHidden", false);
    WindowList list;
    // The snapshot goes into the caller's list; the checks also expect the global gWindowList to
    // stay empty, so enumeration must leave nothing there.
    const int32_t count = EnumTopWindows(list);

    EXPECT_EQ(count, list.Count());
    EXPECT_EQ(gWindowList.Count(), 0);
    const WindowInfo* entry = FindEntry(list, visible.Handle());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->processId, CurrentProcessId());
    EXPECT_EQ(entry->threadId, test::ExpectedThreadId());
    EXPECT_EQ(entry->title, kVisibleTitle);
    EXPECT_EQ(entry->className, Text("ZvTestVisible"));
    EXPECT_EQ(FindEntry(list, hidden.Handle()), nullptr);
}

TEST(EnumTopWindows, FollowsShowingAndHiding)
{
    TestWindow window("zv toggled", "ZvTestToggled", false);
    const struct {
        bool visible;
        bool listed;
    } steps[] = {{true, true}, {false, false}, {true, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.visible);
        window.SetVisible(step.visible);
        WindowList list;
        EnumTopWindows(list);
        EXPECT_EQ(FindEntry(list, window.Handle()) != nullptr, step.listed);
        EXPECT_EQ(gWindowList.Count(), 0);
    }
}

TEST(EnumTopWindows, ReplacesWhatTheListHeld)
{
    TestWindow visible(kVisibleTitle, "ZvTestVisible");
    WindowList list;
    // A made-up entry, added twice so the list holds a duplicate, must not survive: the
    // enumeration replaces the list's content rather than appending to it.
    const WindowInfo stale{0x7ffffff0u, 1, 2, "stale", "StaleClass"};
    list.Add(stale);
    list.Add(stale);

    const int32_t count = EnumTopWindows(list);
    EXPECT_EQ(count, list.Count());
    EXPECT_EQ(FindEntry(list, stale.handle), nullptr);
    ASSERT_NE(FindEntry(list, visible.Handle()), nullptr);
    EXPECT_EQ(gWindowList.Count(), 0);

    // A second snapshot gives the same windows, not twice as many.
    WindowList again = list;
    // Enumerating into a copy that already holds count entries must again return count, which
    // would fail if the old entries were kept.
    EXPECT_EQ(EnumTopWindows(again), count);
}

TEST(EnumTopWindows, CutsLongTitlesAndClassNames)
{
    const std::string longTitle(300, 't');
    const std::string longClass = "ZvTestClass" + std::string(60, 'c');
    // 254 bytes and a double-byte character: 256 bytes, one too many for the title.
    const std::string straddling = std::string(254, 's') + "\xD6\xD0";  // "中"
    // Each case gives the window's title and class and what the snapshot should hold: titles stop
    // at 255 bytes and class names at 49, and a cut never splits a double-byte character. Worked
    // through: 300 't' become 255, a title already within the limits comes back unchanged, and the
    // last case's 256 bytes lose the whole final character, leaving 254.
    const struct {
        std::string title;
        std::string className;
        std::string expectedTitle;
        std::string expectedClass;
    } cases[] = {
        {longTitle, longClass, longTitle.substr(0, 255), longClass.substr(0, 49)},
        {longTitle.substr(0, 255), longClass.substr(0, 49), longTitle.substr(0, 255), longClass.substr(0, 49)},
        {"\xD6\xD0" + longTitle, "ZvTestShort", ("\xD6\xD0" + longTitle).substr(0, 255), "ZvTestShort"},
        {straddling, "ZvTestStraddle", std::string(254, 's'), "ZvTestStraddle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 20) + "... " + c.className);
        // Each window lives only for its loop iteration, so each snapshot holds it among whatever
        // else is on the desktop.
        TestWindow window(Text(c.title), Text(c.className));
        WindowList list;
        EnumTopWindows(list);
        const WindowInfo* entry = FindEntry(list, window.Handle());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->title.Str(), c.expectedTitle);
        EXPECT_EQ(entry->className.Str(), c.expectedClass);
    }
}

TEST(FindProcessWindow, FindsOurVisibleWindowOnly)
{
    TestWindow hidden("zv hidden", "ZvTestHidden", false);
    EXPECT_EQ(FindProcessWindow(CurrentProcessId()), 0u) << "a hidden window is never found";
    {
        TestWindow visible(kVisibleTitle, "ZvTestVisible");
        EXPECT_EQ(FindProcessWindow(CurrentProcessId()), visible.Handle());
    }
    // Once the visible window's scope ends it is destroyed, and the lookup gives 0 again rather
    // than the old handle.
    EXPECT_EQ(FindProcessWindow(CurrentProcessId()), 0u);
    EXPECT_EQ(gWindowList.Count(), 0);
}

// Where the snapshot puts the two windows: 1-based positions, 0 for not listed.
std::pair<int32_t, int32_t> Positions(const WindowList& list, WindowHandle a, WindowHandle b)
{
    // Both positions start at 0, so a handle that is not listed keeps 0; if a handle occurred
    // twice, the later position would win.
    std::pair<int32_t, int32_t> at{0, 0};
    for (int32_t i = 1; i <= list.Count(); ++i) {
        if (list.Item(i).handle == a) at.first = i;
        if (list.Item(i).handle == b) at.second = i;
    }
    return at;
}

TEST(FindProcessWindow, GivesTheFrontmostOfOurWindows)
{
    TestWindow first("zv first", "ZvTestFirst");
    TestWindow second("zv second", "ZvTestSecond");
    // Raising first, then second, then first again checks that the answer moves with the stacking
    // order and is not just the first window made.
    for (TestWindow* top : {&first, &second, &first}) {
        TestWindow* other = top == &first ? &second : &first;
        SCOPED_TRACE(top == &first ? "first on top" : "second on top");
        // Other programs on the same desktop may restack windows meanwhile: a few tries.
        std::pair<int32_t, int32_t> at;
        WindowHandle found = 0;
        // Each try raises, takes a snapshot and looks up; the loop stops early only when top is
        // listed, ahead of the other, and is also what FindProcessWindow returns.
        for (int attempt = 0; attempt < 3; ++attempt) {
            top->Raise();
            WindowList list;
            EnumTopWindows(list);
            at = Positions(list, top->Handle(), other->Handle());
            found = FindProcessWindow(CurrentProcessId());
            if (at.first != 0 && at.first < at.second && found == top->Handle()) break;
        }
        // The assertions judge the values of the last attempt, so three lost races in a row fail
        // the test.
        ASSERT_NE(at.first, 0);
        ASSERT_NE(at.second, 0);
        EXPECT_LT(at.first, at.second) << "the snapshot runs front to back";
        EXPECT_EQ(found, top->Handle());
    }
}

TEST(FindProcessWindow, GivesZeroForAProcessWithoutWindows)
{
    TestWindow visible(kVisibleTitle, "ZvTestVisible");
    // No process has these identifiers.
    for (uint32_t pid : {0x7ffffff1u, 0xfffffff3u}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(FindProcessWindow(pid), 0u);
    }
}

TEST(NoticeBox, DefaultsToAnInformationBoxOwnedByOurWindow)
{
    TestWindow visible(kVisibleTitle, "ZvTestVisible");
    NoticeCloser closer;
    // The default closer makes NoticeBox return 0, the code the button table in
    // CountsTheButtonsFromZero gives for OK.
    EXPECT_EQ(NoticeBox(kMessage), 0);

    const std::vector<SeenNotice> seen = closer.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, kDefaultTitle);
    EXPECT_EQ(seen[0].message, kMessage);
    // With no owner given, the owner is this process's visible window; the next test shows that a
    // hidden one gives no owner.
    EXPECT_EQ(seen[0].owner, visible.Handle());
    EXPECT_EQ(seen[0].buttons, std::vector<int32_t>{kIdOk});
    EXPECT_EQ(seen[0].icon, kMbIconInformation);
    EXPECT_EQ(gWindowList.Count(), 0);
}

TEST(NoticeBox, WithoutAVisibleWindowOfOursHasNoOwner)
{
    TestWindow hidden("zv hidden", "ZvTestHidden", false);
    NoticeCloser closer;
    EXPECT_EQ(NoticeBox(kMessage), 0);
    const std::vector<SeenNotice> seen = closer.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].owner, 0u);
}

TEST(NoticeBox, UsesParametersGivenAsZeroOrEmpty)
{
    TestWindow visible(kVisibleTitle, "ZvTestVisible");
    const Text kGivenTitle("\xCC\xE2\xC4\xBF");  // "题目"
    // In each row, nullopt means the argument is not given, while 0 or an empty Text is passed as
    // given. Style 0 drops the default information icon, an empty title stays empty instead of
    // becoming the default, and owner 0 gives an unowned box rather than our window.
    const struct {
        const char* name;
        std::optional<int32_t> style;
        std::optional<Text> title;
        std::optional<WindowHandle> owner;
        int32_t icon;
        Text expectedTitle;
        bool owned;
    } cases[] = {
        {"nothing given", std::nullopt, std::nullopt, std::nullopt, kMbIconInformation, kDefaultTitle, true},
        {"style 0", 0, std::nullopt, std::nullopt, 0, kDefaultTitle, true},
        {"empty title", std::nullopt, Text(), std::nullopt, kMbIconInformation, Text(), true},
        {"owner 0", std::nullopt, std::nullopt, WindowHandle{0}, kMbIconInformation, kDefaultTitle, false},
        {"all zero", 0, Text(), WindowHandle{0}, 0, Text(), false},
        {"all given", kMbIconWarning, kGivenTitle, visible.Handle(), kMbIconWarning, kGivenTitle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeCloser closer;
        EXPECT_EQ(NoticeBox(kMessage, c.style, c.title, c.owner), 0);
        const std::vector<SeenNotice> seen = closer.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].icon, c.icon);
        EXPECT_EQ(seen[0].title, c.expectedTitle);
        EXPECT_EQ(seen[0].owner, c.owned ? visible.Handle() : 0u);
        EXPECT_EQ(seen[0].buttons, std::vector<int32_t>{kIdOk});
    }
}

TEST(NoticeBox, CountsTheButtonsFromZero)
{
    // The result is one code per button, shared across styles: OK 0, Cancel 1, Abort 2, Retry 3,
    // Ignore 4, Yes 5, No 6. So Cancel gives 1 whether it is the second or the third button.
    const struct {
        int32_t style;
        int32_t press;
        int32_t result;
        std::vector<int32_t> buttons;
    } cases[] = {
        {kMbOk, kIdOk, 0, {kIdOk}},
        {kMbOkCancel, kIdOk, 0, {kIdOk, kIdCancel}},
        {kMbOkCancel, kIdCancel, 1, {kIdOk, kIdCancel}},
        {kMbAbortRetryIgnore, kIdAbort, 2, {kIdAbort, kIdRetry, kIdIgnore}},
        {kMbAbortRetryIgnore, kIdRetry, 3, {kIdAbort, kIdRetry, kIdIgnore}},
        {kMbAbortRetryIgnore, kIdIgnore, 4, {kIdAbort, kIdRetry, kIdIgnore}},
        {kMbYesNoCancel | kMbIconQuestion, kIdYes, 5, {kIdYes, kIdNo, kIdCancel}},
        {kMbYesNoCancel, kIdNo, 6, {kIdYes, kIdNo, kIdCancel}},
        {kMbYesNoCancel, kIdCancel, 1, {kIdYes, kIdNo, kIdCancel}},
        {kMbYesNo | kMbIconError, kIdNo, 6, {kIdYes, kIdNo}},
        {kMbRetryCancel, kIdRetry, 3, {kIdRetry, kIdCancel}},
        // Enter takes the default button: the first, or the one the style names.
        {kMbYesNo, NoticeCloser::kDefaultButton, 5, {kIdYes, kIdNo}},
        {kMbYesNo | kMbDefButton2, NoticeCloser::kDefaultButton, 6, {kIdYes, kIdNo}},
        {kMbAbortRetryIgnore | kMbDefButton3, NoticeCloser::kDefaultButton, 4, {kIdAbort, kIdRetry, kIdIgnore}},
        // The close button of a box with Cancel.
        {kMbOkCancel, NoticeCloser::kCloseBox, 1, {kIdOk, kIdCancel}},
        {kMbYesNoCancel, NoticeCloser::kCloseBox, 1, {kIdYes, kIdNo, kIdCancel}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "style " << c.style << " press " << c.press);
        NoticeCloser closer(c.press);
        EXPECT_EQ(NoticeBox(kMessage, c.style, std::nullopt, WindowHandle{0}), c.result);
        const std::vector<SeenNotice> seen = closer.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].buttons, c.buttons);
        // The icon is checked against the style's bits under the 0xF0 mask, so each row expects
        // whatever icon bits its style carries, such as kMbIconQuestion or kMbIconError.
        EXPECT_EQ(seen[0].icon, c.style & 0xF0);
    }
}

TEST(NoticeBox, FailsForAnOwnerThatIsNoWindow)
{
    // The window is destroyed when its block ends, leaving a handle that no longer names a window.
    WindowHandle gone = 0;
    {
        TestWindow window("zv gone", "ZvTestGone");
        gone = window.Handle();
    }
    NoticeCloser closer;
    // Such an owner makes NoticeBox return a negative result before any box appears, so the closer
    // records nothing.
    EXPECT_LT(NoticeBox(kMessage, std::nullopt, std::nullopt, gone), 0);
    EXPECT_TRUE(closer.Seen().empty()) << "no box was shown";
}

}  // namespace
}  // namespace zv
