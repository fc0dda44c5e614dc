// SPDX-License-Identifier: MIT
// How the X11 side reads the toplevels: with and without a window manager's lists, minimised and
// override-redirect windows, the older title property and its encodings. These tests set
// properties on the root window, so they run against an X server of their own.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Success) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "winlist/winlist.h"

// posix_spawnp takes the environment explicitly, and environ passes this process's own.
extern char** environ;

namespace zv {
namespace {

// An Xvfb on a free display number, made the $DISPLAY of the process while it runs.
class PrivateXServer : public testing::Test {
protected:
    // Starts Xvfb with -displayfd naming the pipe's write end, where the server writes the display
    // number it picked and a newline. The child does not inherit the read end, and the parent
    // closes its copy of the write end so the read loop sees end of file if the server dies. Any
    // step that fails leaves x_ null, which makes every test of the fixture skip.
    static void SetUpTestSuite()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                              "-screen", "0",          "320x240x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) server_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (server_ && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        // The old $DISPLAY and whether it was set at all are kept apart, so TearDownTestSuite can
        // either restore the old value or unset it.
        if (const char* old = getenv("DISPLAY")) savedDisplay_ = old;
        hadDisplay_ = getenv("DISPLAY") != nullptr;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        x_ = XOpenDisplay(nullptr);
    }

    static void TearDownTestSuite()
    {
        if (x_) XCloseDisplay(x_);
        x_ = nullptr;
        if (hadDisplay_) {
            setenv("DISPLAY", savedDisplay_.c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        // server_ is 0 when nothing was spawned; otherwise the server is stopped and then reaped
        // with waitpid.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        server_ = 0;
    }

    void SetUp() override
    {
        if (!x_) GTEST_SKIP() << "no Xvfb to start";
    }

    // Destroys every window the test made and removes the window-manager properties from the root,
    // which would otherwise outlive the test because the suite shares one server.
    void TearDown() override
    {
        if (!x_) return;
        for (Window w : made_) XDestroyWindow(x_, w);
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"})
            XDeleteProperty(x_, Root(), Intern(name));
        XSync(x_, False);
    }

    static Window Root() { return DefaultRootWindow(x_); }
    static ::Atom Intern(const char* name) { return XInternAtom(x_, name, False); }

    Window Make(bool map, bool overrideRedirect = false)
    {
        XSetWindowAttributes attributes{};
        // Override-redirect windows bypass a window manager, and the enumeration is expected to
        // leave them out.
        attributes.override_redirect = overrideRedirect;
        const Window w = XCreateWindow(x_, Root(), 0, 0, 50, 50, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect, &attributes);
        made_.push_back(w);
        if (map) XMapWindow(x_, w);
        // XSync waits until the server has processed the creation and the map, so a query made
        // after Make returns sees them.
        XSync(x_, False);
        return w;
    }

    void SetLongs(Window w, const char* name, ::Atom type, const std::vector<long>& items)
    {
        XChangeProperty(x_, w, Intern(name), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
        XSync(x_, False);
    }

    void SetBytes(Window w, ::Atom property, ::Atom type, const std::string& bytes)
    {
        XChangeProperty(x_, w, property, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        XSync(x_, False);
    }

    // A window manager's check window, naming itself.
    void PretendWindowManager()
    {
        const Window check = Make(false);
        // The check window's property names itself, as the root's does;
        // IgnoresTheListsOfAWindowManagerThatIsGone leaves out this self-reference to show that
        // the lists are then ignored.
        SetLongs(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
        SetLongs(Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    }

    static std::vector<WindowHandle> Handles()
    {
        WindowList list;
        EnumTopWindows(list);
        std::vector<WindowHandle> handles;
        for (const WindowInfo& w : list.Items()) handles.push_back(w.handle);
        return handles;
    }

    static inline Display* x_ = nullptr;
    static inline pid_t server_ = 0;
    static inline std::string savedDisplay_;
    static inline bool hadDisplay_ = false;
    std::vector<Window> made_;
};

TEST_F(PrivateXServer, WithoutWindowManagerListsMappedRootChildrenFrontToBack)
{
    const Window back = Make(true);
    const Window hidden = Make(false);
    const Window popup = Make(true, true);
    const Window front = Make(true);
    // Root children stack bottom to top in creation order, so of the two mapped normal windows
    // front comes first; the unmapped and the override-redirect windows are not listed.
    EXPECT_EQ(Handles(), (std::vector<WindowHandle>{front, back}))
        << "hidden " << hidden << ", override-redirect " << popup << " left out";
}

TEST_F(PrivateXServer, WithWindowManagerReadsItsStackingListFrontToBack)
{
    const Window a = Make(true);
    const Window b = Make(true);
    const Window c = Make(true);
    const Window unlisted = Make(true);  // a frame of the manager, say
    PretendWindowManager();
    SetLongs(Root(), "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(a), static_cast<long>(b)});
    // With only _NET_CLIENT_LIST set, its order a, b is reversed to b, a. Once
    // _NET_CLIENT_LIST_STACKING exists it takes over, and its c, a, b reads back as b, a, c. The
    // mapped window on neither list is left out both times.
    EXPECT_EQ(Handles(), (std::vector<WindowHandle>{b, a}));
    SetLongs(Root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW,
             {static_cast<long>(c), static_cast<long>(a), static_cast<long>(b)});
    EXPECT_EQ(Handles(), (std::vector<WindowHandle>{b, a, c})) << unlisted;
}

TEST_F(PrivateXServer, IgnoresTheListsOfAWindowManagerThatIsGone)
{
    const Window a = Make(true);
    const Window b = Make(true);
    const Window check = Make(false);
    SetLongs(Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    SetLongs(Root(), "_NET_CLIENT_LIST", XA_WINDOW, {static_cast<long>(a)});
    // The check window does not name itself: no manager runs, the root's children count.
    std::vector<WindowHandle> handles = Handles();
    // b was made after a, so it is in front, and both are listed even though _NET_CLIENT_LIST
    // names only a.
    EXPECT_EQ(handles, (std::vector<WindowHandle>{b, a}));
}

TEST_F(PrivateXServer, CountsAMinimisedWindowAsVisible)
{
    const Window iconic = Make(false);
    const Window withdrawn = Make(false);
    const ::Atom wmState = Intern("WM_STATE");
    // Both windows stay unmapped, so only WM_STATE tells them apart: the iconic one is listed and
    // the withdrawn one is not.
    SetLongs(iconic, "WM_STATE", wmState, {3 /* IconicState */, 0});
    SetLongs(withdrawn, "WM_STATE", wmState, {0 /* WithdrawnState */, 0});
    EXPECT_EQ(Handles(), (std::vector<WindowHandle>{iconic}));
}

TEST_F(PrivateXServer, ReadsTitleClassAndProcessFromTheProperties)
{
    const ::Atom utf8 = Intern("UTF8_STRING");
    // Each row sets some of _NET_WM_NAME, WM_NAME with a given type, WM_CLASS and _NET_WM_PID,
    // then gives the expected title, class and process id. _NET_WM_NAME is preferred over WM_NAME,
    // the class is the part after the zero byte (empty when there is none), and an unset pid reads
    // as 0.
    const struct {
        const char* name;
        std::string netWmName;  // UTF-8; empty: not set
        ::Atom wmNameType;
        std::string wmName;  // empty: not set
        std::string wmClass;  // instance, zero byte, class
        std::vector<long> pid;
        std::string title;  // GBK
        std::string className;
        uint32_t processId;
    } cases[] = {
        {"_NET_WM_NAME first",
         "\xE4\xB8\xAD\xE6\x96\x87",
         XA_STRING,
         "older",
         std::string("i\0Cls", 5),
         {4242},
         "\xD6\xD0\xCE\xC4",
         "Cls",
         4242},
        {"WM_NAME in Latin-1",
         "",
         XA_STRING,
         "Caf\xE9",
         std::string("i\0Caf\xE9", 6),
         {},
         "Caf\xA8\xA6",
         "Caf\xA8\xA6",
         0},
        {"WM_NAME in COMPOUND_TEXT", "", Intern("COMPOUND_TEXT"), "plain", "", {}, "plain", "", 0},
        {"WM_NAME in UTF-8", "", utf8, "\xE4\xB8\xAD", std::string("only-instance", 13), {7}, "\xD6\xD0", "", 7},
        // One default character per UTF-16 unit, as WideCharToMultiByte gives it.
        {"a character GBK lacks", "a\xF0\x9F\x98\x80z", XA_STRING, "", "", {}, "a??z", "", 0},
        {"nothing set", "", XA_STRING, "", "", {}, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Window w = Make(true);
        if (!c.netWmName.empty()) SetBytes(w, Intern("_NET_WM_NAME"), utf8, c.netWmName);
        if (!c.wmName.empty()) SetBytes(w, XA_WM_NAME, c.wmNameType, c.wmName);
        if (!c.wmClass.empty()) SetBytes(w, XA_WM_CLASS, XA_STRING, c.wmClass);
        if (!c.pid.empty()) SetLongs(w, "_NET_WM_PID", XA_CARDINAL, c.pid);
        WindowList list;
        EnumTopWindows(list);
        ASSERT_GE(list.Count(), 1);
        // The newest mapped window is frontmost, so it is item 1; each earlier row's window is
        // unmapped at the end of its iteration and so drops out.
        const WindowInfo& entry = list.Item(1);
        EXPECT_EQ(entry.handle, w);
        EXPECT_EQ(entry.title.Str(), c.title);
        EXPECT_EQ(entry.className.Str(), c.className);
        EXPECT_EQ(entry.processId, c.processId);
        EXPECT_EQ(entry.threadId, 0u);
        XUnmapWindow(x_, w);
        XSync(x_, False);
    }
}

TEST_F(PrivateXServer, CutsTitlesAtACharacterBoundary)
{
    // 127 characters of two bytes each fill 254 bytes; the 128th does not fit.
    std::string utf8;
    for (int i = 0; i < 200; ++i) utf8 += "\xE4\xB8\xAD";  // "中"
    std::string expected;
    for (int i = 0; i < 127; ++i) expected += "\xD6\xD0";
    const Window w = Make(true);
    SetBytes(w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), utf8);
    WindowList list;
    EnumTopWindows(list);
    // This private server holds only the one mapped window, so there is exactly one entry.
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Item(1).title.Str(), expected);
}

TEST(NoDisplayDeathTest, EnumeratesNothingAndTheNoticeBoxFails)
{
    // This style re-runs the test binary for the child, so the child starts fresh instead of
    // inheriting the parent's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, with no $DISPLAY, enumeration must empty a list that held an entry and return
    // 0, and NoticeBox must return -1; the exit code reports both at once.
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            WindowList list;
            list.Add(WindowInfo{1, 2, 3, "old", "Old"});
            const bool empty = EnumTopWindows(list) == 0 && list.Count() == 0;
            const bool failed = NoticeBox("zv") == -1;
            std::_Exit(empty && failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv
