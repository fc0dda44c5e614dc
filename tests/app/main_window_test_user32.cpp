// SPDX-License-Identifier: MIT
// zorvane.exe as its user and the tools around it meet it: started as a process from another
// directory, its main window found by title and looked at through user32 (places, classes,
// styles, stacking order, layered attributes), driven with messages (texts, clicks, keys) and
// ended, with its exit code checked. The clipboard is the real one of the desktop; the short-link
// service that Convert asks is played by the system's HTTP server API (http.sys) on the build's
// short-link address, so that a test decides when each answer goes out.
#include <http.h>
#include <windows.h>
#include <winsock2.h>  // before windows.h, for http.h

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "text/under_wine.h"

namespace {

constexpr char kTitle[] = "Zorvane by\xA3\xBATamsel";  // Zorvane by：Tamsel in GBK
// A bound for what must happen, not a pause: waits end as soon as their condition holds. Under
// QEMU user mode on a busy machine, starting the program alone has taken more than 15 s.
constexpr DWORD kWaitMs = 60000;

bool WaitFor(const std::function<bool()>& condition, DWORD ms = kWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ClassOf(HWND window)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// Through WM_GETTEXT: an edit box keeps its text where GetWindowTextA of another process does not
// look.
std::string TextOf(HWND window)
{
    char buffer[1024] = {};
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, kWaitMs,
                        &result);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

void SetTextOf(HWND window, const std::string& text)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, kWaitMs,
                        &result);
}

void Click(HWND button)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, kWaitMs, &result);
}

std::string Directory(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

std::string ThisProgramDirectory()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    return Directory(path);
}

// The clipboard's CF_TEXT, or "<none>" when it holds none; opened with a window of this thread.
std::string ClipboardText(HWND owner)
{
    std::string text = "<none>";
    if (!WaitFor([&] { return OpenClipboard(owner) != FALSE; }, 2000)) return "<cannot open>";
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const char* bytes = static_cast<const char*>(GlobalLock(data))) {
            text = bytes;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// Puts text on the clipboard from this thread; with keepOpen the clipboard stays open (busy for
// everyone else) until CloseClipboard.
bool PutOnClipboard(HWND owner, const std::string& text, bool keepOpen = false)
{
    if (!WaitFor([&] { return OpenClipboard(owner) != FALSE; }, 2000)) return false;
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    bool put = false;
    if (block) {
        char* bytes = static_cast<char*>(GlobalLock(block));
        std::copy(text.c_str(), text.c_str() + text.size() + 1, bytes);
        GlobalUnlock(block);
        put = SetClipboardData(CF_TEXT, block) != nullptr;
        if (!put) GlobalFree(block);
    }
    if (!keepOpen) CloseClipboard();
    return put;
}

// zorvane.exe copied into a fresh program directory with an index.html, started with another
// directory as its working directory; ended (and its directory removed) at the end of the test.
class ZorvaneProcess {
public:
    ZorvaneProcess()
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(sizeof temp, temp);
        static int serial = 0;
        dir_ = std::string(temp) + "zv-app-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
        CreateDirectoryA(dir_.c_str(), nullptr);
        exe_ = dir_ + "\\zorvane.exe";
        page_ = dir_ + "\\index.html";
        copied_ = CopyFileA((ThisProgramDirectory() + "\\zorvane.exe").c_str(), exe_.c_str(), FALSE) != FALSE;
        if (HANDLE f = CreateFileA(page_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            f != INVALID_HANDLE_VALUE) {
            const char page[] = "<html><body style=\"background:#fffffe\">Zorvane</body></html>";
            DWORD written = 0;
            WriteFile(f, page, sizeof page - 1, &written, nullptr);
            CloseHandle(f);
        }
    }

    ~ZorvaneProcess()
    {
        if (process_.hProcess) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
                if (main_) PostMessageA(main_, WM_CLOSE, 0, 0);
                if (WaitForSingleObject(process_.hProcess, 5000) == WAIT_TIMEOUT)
                    TerminateProcess(process_.hProcess, 99);
                WaitForSingleObject(process_.hProcess, 5000);
            }
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        DeleteFileA(exe_.c_str());
        DeleteFileA(page_.c_str());
        RemoveDirectoryA(dir_.c_str());
    }

    // Starts the program and waits for its main window; false (with the reason) when either fails.
    ::testing::AssertionResult Start()
    {
        if (!copied_) return ::testing::AssertionFailure() << "zorvane.exe is not beside the test program";
        char temp[MAX_PATH] = {};
        GetTempPathA(sizeof temp, temp);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        std::string commandLine = "\"" + exe_ + "\"";
        if (!CreateProcessA(exe_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, temp, &startup,
                            &process_))
            return ::testing::AssertionFailure() << "CreateProcess failed: " << GetLastError();
        if (!WaitFor([&] { return (main_ = FindMainWindow()) != nullptr || Exited(); }) || !main_)
            return ::testing::AssertionFailure() << "no main window appeared";
        // The window shows before the program reads its first message. A program that has read
        // none for 5 s counts as hung, and SMTO_ABORTIFHUNG gives up on it at once: a slow start
        // (emulated, on a busy machine) would fail the first request. Driven only once it answers.
        if (!WaitFor([&] { return Answers(); }))
            return ::testing::AssertionFailure() << "the main window does not answer messages";
        return ::testing::AssertionSuccess();
    }

    bool Answers() const
    {
        DWORD_PTR result = 0;
        return SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) != 0;
    }

    HWND Main() const { return main_; }
    DWORD ThreadId() const { return process_.dwThreadId; }
    const std::string& Dir() const { return dir_; }
    bool Exited() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }

    // The exit code once the process has ended, or STILL_ACTIVE when it does not end in time.
    DWORD WaitExitCode(DWORD ms = kWaitMs) const
    {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

    // The direct children of the main window, front to back.
    std::vector<HWND> Children() const
    {
        std::vector<HWND> children;
        for (HWND c = GetWindow(main_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
        return children;
    }

    // A control by its place in the stacking order (0 = front), as the window definition lists it.
    HWND Control(std::size_t order) const
    {
        const std::vector<HWND> children = Children();
        return order < children.size() ? children[order] : nullptr;
    }

    HWND Focus() const
    {
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(process_.dwThreadId, &info) ? info.hwndFocus : nullptr;
    }

private:
    struct Search {
        DWORD pid;
        HWND found;
    };

    static BOOL CALLBACK TakeMainWindow(HWND window, LPARAM data)
    {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        char title[64] = {};
        GetWindowTextA(window, title, sizeof title);
        if (pid == search->pid && IsWindowVisible(window) && std::string(title) == kTitle) {
            search->found = window;
            return FALSE;
        }
        return TRUE;
    }

    HWND FindMainWindow() const
    {
        Search search = {process_.dwProcessId, nullptr};
        EnumWindows(TakeMainWindow, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    std::string dir_, exe_, page_;
    bool copied_ = false;
    PROCESS_INFORMATION process_ = {};
    HWND main_ = nullptr;
};

// The places of the stacking order, as the window definition lists its controls.
enum Order : std::size_t {
    kCopy,
    kNewAddressLabel,
    kAddressLabel,
    kTitleLabel,
    kConvert,
    kNewAddress,
    kAddress,
    kBanner,
    kBrowser
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(program.Start());
        // A window of this thread, for the clipboard.
        helper = CreateWindowExA(0, "STATIC", "clipboard helper", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(helper, nullptr);
    }
    void TearDown() override
    {
        if (helper) DestroyWindow(helper);
    }

    // Posts a key press to a control, as the keyboard delivers it to the focused one. Posted
    // messages are taken in order, so a test waits for the effect of a later key (a focus move) to
    // know that the earlier ones were handled.
    void PostKey(HWND control, WPARAM key)
    {
        PostMessageA(control, WM_KEYDOWN, key, 1);
        PostMessageA(control, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    }

    ZorvaneProcess program;
    HWND helper = nullptr;
};

TEST_F(MainWindowTest, IsCentredOnTheScreenWithAFixedFrameAndTheTitle)
{
    HWND main = program.Main();
    RECT outer = {};
    ASSERT_TRUE(GetWindowRect(main, &outer));
    EXPECT_EQ(outer.right - outer.left, 529);
    EXPECT_EQ(outer.bottom - outer.top, 344);
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 529) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 344) / 2);
    EXPECT_EQ(TextOf(main), kTitle);

    const LONG_PTR style = GetWindowLongPtrA(main, GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN | WS_VISIBLE),
              WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN | WS_VISIBLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD | WS_POPUP), 0);
    EXPECT_EQ(GetWindow(main, GW_OWNER), nullptr);

    // The client area sits inside the frame that these styles give, no more and no less.
    RECT frame = {0, 0, 0, 0};
    AdjustWindowRectEx(&frame, WS_CAPTION | WS_SYSMENU, FALSE, 0);
    RECT client = {};
    GetClientRect(main, &client);
    POINT origin = {0, 0};
    ClientToScreen(main, &origin);
    EXPECT_EQ(origin.x - outer.left, -frame.left);
    EXPECT_EQ(origin.y - outer.top, -frame.top);
    EXPECT_EQ(client.right, 529 - (frame.right - frame.left));
    EXPECT_EQ(client.bottom, 344 - (frame.bottom - frame.top));
    ::testing::Test::RecordProperty("client_offset",
                                    std::to_string(origin.x - outer.left) + "," + std::to_string(origin.y - outer.top));

    EXPECT_EQ(static_cast<UINT>(GetClassLongPtrA(main, GCL_STYLE)), UINT{CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS});
    EXPECT_EQ(GetClassLongPtrA(main, GCLP_HBRBACKGROUND), 0);
}

TEST_F(MainWindowTest, ShowsItsIconAsLargeAndSmallIcon)
{
    const ULONG_PTR large = GetClassLongPtrA(program.Main(), GCLP_HICON);
    const ULONG_PTR small = GetClassLongPtrA(program.Main(), GCLP_HICONSM);
    if (large == 0 && small == 0 && zv::testing::UnderWine())
        GTEST_SKIP() << "Wine does not give the class icons of another process's window";
    EXPECT_NE(large, 0u) << "no large icon";
    EXPECT_NE(small, 0u) << "no small icon";
}

TEST_F(MainWindowTest, CarriesItsIconAsTheResourceDefaultIcon)
{
    char exe[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
    HMODULE image = LoadLibraryExA((Directory(exe) + "\\zorvane.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(FindResourceA(image, "DEFAULT_ICON", MAKEINTRESOURCEA(14) /* RT_GROUP_ICON */), nullptr);
    FreeLibrary(image);
}

TEST_F(MainWindowTest, IsLayeredWithWhiteAsItsColourKey)
{
    const LONG_PTR exStyle = GetWindowLongPtrA(program.Main(), GWL_EXSTYLE);
    // The system adds the window-edge bit to every captioned window; nothing else may be there.
    EXPECT_EQ(exStyle & ~LONG_PTR{WS_EX_WINDOWEDGE}, LONG_PTR{WS_EX_LAYERED});
    COLORREF key = 0;
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(program.Main(), &key, &alpha, &flags));
    EXPECT_EQ(key, 0xFFFFFFu);
    EXPECT_EQ(flags, DWORD{LWA_COLORKEY});
}

struct ExpectedControl {
    const char* className;
    RECT place;  // left, top, right, bottom in client coordinates
    LONG_PTR styleBits;
    LONG_PTR exStyle;
    const char* text;
};

TEST_F(MainWindowTest, HasItsNineControlsFrontToBack)
{
    constexpr LONG_PTR kChild = WS_CHILD | WS_CLIPSIBLINGS | WS_VISIBLE;
    constexpr LONG_PTR kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE;
    // Wine's edit box takes WS_BORDER out of its style and draws the one-pixel line itself.
    const LONG_PTR kEdit = kChild | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL | (zv::testing::UnderWine() ? 0 : WS_BORDER);
    const ExpectedControl expected[] = {
        {"Button", {250, 76, 319, 100}, kButton, 0, "\xB8\xB4\xD6\xC6"},  // 复制
        {"ZorvaneTransLabel", {8, 80, 57, 102}, kChild, WS_EX_TRANSPARENT, "\xD0\xC2\xB5\xD8\xD6\xB7\xA3\xBA"},
        {"ZorvaneTransLabel", {8, 42, 57, 64}, kChild, WS_EX_TRANSPARENT, "\xB5\xD8\xD6\xB7\xA3\xBA"},
        {"ZorvaneTransLabel", {173, 6, 381, 29}, kChild, WS_EX_TRANSPARENT, "Zorvane"},
        {"Button", {250, 40, 319, 64}, kButton, 0, "\xD7\xAA\xBB\xBB"},  // 转换
        {"Edit", {64, 76, 240, 100}, kEdit, 0, ""},
        {"Edit", {64, 40, 240, 64}, kEdit, 0, ""},
        {"ZorvanePictureBox", {0, 0, 528, 106}, kChild, 0, ""},
        {"ZorvaneBrowserPane", {-2, 104, 542, 352}, kChild | WS_TABSTOP, 0, ""},
    };
    const std::vector<HWND> children = program.Children();
    ASSERT_EQ(children.size(), std::size(expected));
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1) + " from the front");
        const ExpectedControl& e = expected[i];
        HWND c = children[i];
        EXPECT_EQ(lstrcmpiA(ClassOf(c).c_str(), e.className), 0) << ClassOf(c);
        RECT place = {};
        GetWindowRect(c, &place);
        MapWindowPoints(nullptr, program.Main(), reinterpret_cast<POINT*>(&place), 2);
        EXPECT_EQ(place.left, e.place.left);
        EXPECT_EQ(place.top, e.place.top);
        EXPECT_EQ(place.right, e.place.right);
        EXPECT_EQ(place.bottom, e.place.bottom);
        const LONG_PTR style = GetWindowLongPtrA(c, GWL_STYLE);
        EXPECT_EQ(style & e.styleBits, e.styleBits) << std::hex << style;
        EXPECT_EQ(style & (WS_DISABLED | WS_HSCROLL | WS_VSCROLL | WS_DLGFRAME), 0) << std::hex << style;
        EXPECT_EQ(GetWindowLongPtrA(c, GWL_EXSTYLE) & ~LONG_PTR{WS_EX_NOPARENTNOTIFY}, e.exStyle);
        EXPECT_EQ(TextOf(c), e.text);
        if (lstrcmpiA(e.className, "Button") == 0) {
            EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON) << "not the default button";
        }
        if (lstrcmpiA(e.className, "Edit") == 0) {
            EXPECT_GE(static_cast<DWORD>(SendMessageA(c, EM_GETLIMITTEXT, 0, 0)), 0x7FFFFFFEu) << "limited";
            EXPECT_EQ(style & (ES_READONLY | ES_PASSWORD | ES_UPPERCASE | ES_LOWERCASE | ES_MULTILINE), 0);
        }
    }
}

TEST_F(MainWindowTest, ButtonsAndEditBoxesUseTheDefaultGuiFont)
{
    const HGDIOBJ guiFont = GetStockObject(DEFAULT_GUI_FONT);
    for (Order order : {kCopy, kConvert, kNewAddress, kAddress}) {
        DWORD_PTR font = 0;
        if (!SendMessageTimeoutA(program.Control(order), WM_GETFONT, 0, 0, SMTO_ABORTIFHUNG, kWaitMs, &font) &&
            zv::testing::UnderWine())
            GTEST_SKIP() << "Wine does not pass WM_GETFONT to another process's window";
        EXPECT_EQ(reinterpret_cast<HGDIOBJ>(font), guiFont) << "control " << order + 1;
    }
}

TEST_F(MainWindowTest, TabMovesTheFocusRoundTheControlsThatTakeIt)
{
    HWND first = program.Control(kAddress);
    ASSERT_TRUE(WaitFor([&] { return program.Focus() == first; }))
        << "the window starts with the focus in the address box";
    const Order round[] = {kConvert, kNewAddress, kCopy, kBrowser, kAddress};
    for (Order next : round) {
        HWND from = program.Focus();
        PostKey(from, VK_TAB);
        HWND to = program.Control(next);
        EXPECT_TRUE(WaitFor([&] { return program.Focus() == to; }))
            << "Tab from " << ClassOf(from) << " did not reach control " << next + 1;
    }
}

TEST_F(MainWindowTest, ShiftTabMovesTheFocusBack)
{
    HWND first = program.Control(kAddress);
    ASSERT_TRUE(WaitFor([&] { return program.Focus() == first; }));
    ASSERT_EQ(GetForegroundWindow(), program.Main()) << "the keyboard goes elsewhere";
    // Typed, so that the program's own key state has Shift down while it sees Tab.
    INPUT keys[4] = {};
    const WORD sequence[4][2] = {{VK_SHIFT, 0}, {VK_TAB, 0}, {VK_TAB, KEYEVENTF_KEYUP}, {VK_SHIFT, KEYEVENTF_KEYUP}};
    for (int i = 0; i < 4; ++i) {
        keys[i].type = INPUT_KEYBOARD;
        keys[i].ki.wVk = sequence[i][0];
        keys[i].ki.dwFlags = sequence[i][1];
    }
    ASSERT_EQ(SendInput(4, keys, sizeof(INPUT)), 4u);
    HWND last = program.Control(kBrowser);
    EXPECT_TRUE(WaitFor([&] { return program.Focus() == last; })) << "Shift+Tab did not go back";
}

TEST_F(MainWindowTest, EnterAndF1DoNothingOfTheWindowsOwn)
{
    HWND address = program.Control(kAddress);
    ASSERT_TRUE(WaitFor([&] { return program.Focus() == address; }));
    SetTextOf(address, "x");
    PostKey(address, VK_RETURN);
    PostKey(address, VK_F1);
    PostKey(address, VK_TAB);  // processed after the two keys above
    ASSERT_TRUE(WaitFor([&] { return program.Focus() == program.Control(kConvert); }));
    HWND convert = program.Control(kConvert);
    PostKey(convert, VK_RETURN);  // a focused push button does not click on Enter
    PostKey(convert, VK_F1);
    PostKey(convert, VK_TAB);
    ASSERT_TRUE(WaitFor([&] { return program.Focus() == program.Control(kNewAddress); }))
        << "Enter or F1 moved the focus";
    EXPECT_EQ(TextOf(program.Control(kNewAddress)), "") << "Enter clicked Convert";
    EXPECT_EQ(TextOf(address), "x");
    EXPECT_FALSE(program.Exited());
}

struct CopyCase {
    const char* name;
    std::string text;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class CopyTest : public MainWindowTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, PutsTheNewAddressOnTheClipboard)
{
    ASSERT_TRUE(PutOnClipboard(helper, "before the copy"));
    SetTextOf(program.Control(kNewAddress), GetParam().text);
    Click(program.Control(kCopy));
    EXPECT_EQ(ClipboardText(helper), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, CopyTest,
                         ::testing::Values(CopyCase{"Link", "http://127.0.0.1:47180/Ab3?.mp3"},
                                           CopyCase{"Gbk", "\xD6\xD0\xCE\xC4 text"},  // 中文
                                           CopyCase{"Empty", ""}, CopyCase{"Long", std::string(5000, 'k') + "?.mp3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, CopyLeavesABusyClipboardAlone)
{
    ASSERT_TRUE(PutOnClipboard(helper, "held by another program", /*keepOpen=*/true));
    SetTextOf(program.Control(kNewAddress), "http://x/1?.mp3");
    Click(program.Control(kCopy));
    CloseClipboard();
    EXPECT_EQ(ClipboardText(helper), "held by another program");
    EXPECT_FALSE(program.Exited()) << "the busy clipboard ended the program";
}

TEST_F(MainWindowTest, ControlTextsAreKeptAsTyped)
{
    const std::string text = "http://pan.baidu.com/share/link?shareid=1&uk=2 \xD6\xD0";
    SetTextOf(program.Control(kAddress), text);
    EXPECT_EQ(TextOf(program.Control(kAddress)), text);
}

class EscapeTest : public MainWindowTest, public ::testing::WithParamInterface<Order> {};

TEST_P(EscapeTest, ClosesTheWindowFromAnyControlAndEndsWithZero)
{
    HWND control = program.Control(GetParam());
    ASSERT_NE(control, nullptr);
    PostKey(control, VK_ESCAPE);
    EXPECT_EQ(program.WaitExitCode(), 0u);
}

std::string OrderName(const ::testing::TestParamInfo<Order>& info)
{
    switch (info.param) {
    case kAddress: return "Address";
    case kNewAddress: return "NewAddress";
    case kConvert: return "Convert";
    case kCopy: return "Copy";
    case kBrowser: return "Browser";
    default: return "Control" + std::to_string(info.param + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, EscapeTest, ::testing::Values(kAddress, kNewAddress, kConvert, kCopy, kBrowser),
                         OrderName);

struct CloseCase {
    const char* name;
    UINT message;
    WPARAM wParam;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class CloseTest : public MainWindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, EndsTheProgramWithZero)
{
    PostMessageA(program.Main(), GetParam().message, GetParam().wParam, 0);
    EXPECT_EQ(program.WaitExitCode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseTest,
                         ::testing::Values(CloseCase{"CloseMessage", WM_CLOSE, 0},
                                           CloseCase{"SystemMenuClose", WM_SYSCOMMAND, SC_CLOSE}),
                         [](const auto& info) { return std::string(info.param.name); });

// The short-link service at the build's address, answering each request when the test says so.
class ShortLinkService {
public:
    ShortLinkService()
    {
        if (HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr) != NO_ERROR) {
            problem_ = "HttpInitialize failed";
            return;
        }
        initialized_ = true;
        if (HttpCreateHttpHandle(&queue_, 0) != NO_ERROR) {
            problem_ = "HttpCreateHttpHandle failed";
            return;
        }
        const std::string prefix = std::string(ZV_SHORTLINK_ENDPOINT) + "/";
        url_.assign(prefix.begin(), prefix.end());
        if (const ULONG error = HttpAddUrl(queue_, url_.c_str(), nullptr); error != NO_ERROR) {
            problem_ = "cannot serve " + prefix + " (error " + std::to_string(error) + "; port in use?)";
            url_.clear();
        }
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }

    ~ShortLinkService()
    {
        if (!url_.empty()) HttpRemoveUrl(queue_, url_.c_str());
        if (queue_) CloseHandle(queue_);
        if (event_) CloseHandle(event_);
        if (initialized_) HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    }

    ::testing::AssertionResult Ready() const
    {
        if (problem_.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << problem_;
    }

    struct Request {
        HTTP_REQUEST_ID id;
        std::string target;  // path and query as sent
    };

    // The next request, or nullopt when none comes in time.
    std::optional<Request> Next(DWORD ms = kWaitMs)
    {
        std::vector<uint64_t> buffer(8192);
        auto* request = reinterpret_cast<HTTP_REQUEST*>(buffer.data());
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event_;
        ResetEvent(event_);
        ULONG error =
            HttpReceiveHttpRequest(queue_, HTTP_NULL_ID, 0, request,
                                   static_cast<ULONG>(buffer.size() * sizeof(uint64_t)), nullptr, &overlapped);
        if (error == ERROR_IO_PENDING) {
            if (WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) {
                CancelIoEx(queue_, &overlapped);
                DWORD ignored = 0;
                GetOverlappedResult(queue_, &overlapped, &ignored, TRUE);
                return std::nullopt;
            }
            DWORD got = 0;
            error = GetOverlappedResult(queue_, &overlapped, &got, FALSE) ? NO_ERROR : GetLastError();
        }
        if (error != NO_ERROR) return std::nullopt;
        return Request{request->RequestId, std::string(request->pRawUrl, request->RawUrlLength)};
    }

    void Answer(const Request& request, const std::string& body)
    {
        HTTP_DATA_CHUNK chunk = {};
        chunk.DataChunkType = HttpDataChunkFromMemory;
        chunk.FromMemory.pBuffer = const_cast<char*>(body.data());
        chunk.FromMemory.BufferLength = static_cast<ULONG>(body.size());
        HTTP_RESPONSE response = {};
        response.StatusCode = 200;
        response.pReason = "OK";
        response.ReasonLength = 2;
        response.EntityChunkCount = 1;
        response.pEntityChunks = &chunk;
        ULONG sent = 0;
        HttpSendHttpResponse(queue_, request.id, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
    }

private:
    bool initialized_ = false;
    HANDLE queue_ = nullptr;
    HANDLE event_ = nullptr;
    std::wstring url_;
    std::string problem_;
};

// An answer of the service: white space first, so that it takes more than one read, then the link.
std::string ShortLinkAnswer(const std::string& link) { return std::string(4096, ' ') + "({\"url\":\"" + link + "\"})"; }

class ConvertTest : public MainWindowTest {
protected:
    void ClickConvert() { PostMessageA(program.Control(kConvert), BM_CLICK, 0, 0); }
    ShortLinkService service;
};

TEST_F(ConvertTest, ASecondClickDuringTheRequestFinishesFirstAndTheFirstWritesLast)
{
    ASSERT_TRUE(service.Ready());
    SetTextOf(program.Control(kAddress), "http://www.9ku.com/play/123.htm");
    ClickConvert();
    const auto first = service.Next();
    ASSERT_TRUE(first) << "the first click sent no request";
    EXPECT_EQ(first->target.rfind("/app/urlzip/box/json.php?url=", 0), 0u) << first->target;
    // Queued while the first command waits for its answer; it runs between the answer's reads.
    ClickConvert();
    service.Answer(*first, ShortLinkAnswer("http://s.test/first"));
    const auto second = service.Next();
    ASSERT_TRUE(second) << "the second click did not run during the first request";
    EXPECT_EQ(second->target, first->target);
    service.Answer(*second, ShortLinkAnswer("http://s.test/second"));

    HWND result = program.Control(kNewAddress);
    EXPECT_TRUE(WaitFor([&] { return TextOf(result) == "http://s.test/first?.mp3"; }))
        << "the result box holds " << TextOf(result);
    EXPECT_FALSE(program.Exited());
}

TEST_F(ConvertTest, ClosingTheWindowDuringTheRequestEndsTheProgramWithZero)
{
    ASSERT_TRUE(service.Ready());
    SetTextOf(program.Control(kAddress), "http://www.9ku.com/play/123.htm");
    ClickConvert();
    const auto request = service.Next();
    ASSERT_TRUE(request) << "the click sent no request";
    // Handled between the answer's reads: the window goes while the command still runs.
    PostMessageA(program.Main(), WM_CLOSE, 0, 0);
    service.Answer(*request, ShortLinkAnswer("http://s.test/late"));
    EXPECT_EQ(program.WaitExitCode(), 0u);
}

TEST_F(MainWindowTest, TheBrowserPaneShowsTheLocalPage)
{
    ZV_SKIP_UNDER_WINE("a web-browser control that renders (no Gecko): the pane stays white");
    // Where the control renders, the page's near-white background (#fffffe) is opaque, while the
    // pane's own white background is see-through: a pixel of the pane's middle shows the page.
    HWND pane = program.Control(kBrowser);
    RECT r = {};
    GetWindowRect(pane, &r);
    HDC screen = GetDC(nullptr);
    COLORREF pixel = CLR_INVALID;
    WaitFor([&] {
        pixel = GetPixel(screen, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return pixel == RGB(0xFF, 0xFF, 0xFE);
    });
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(pixel, RGB(0xFF, 0xFF, 0xFE));
}

}  // namespace
