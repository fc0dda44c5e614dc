// SPDX-License-Identifier: MIT
// The top-level windows of the X server, through Xlib.
//
// With a running window manager (its _NET_SUPPORTING_WM_CHECK window is alive) the toplevels are
// its clients, _NET_CLIENT_LIST_STACKING (bottom to top) or else _NET_CLIENT_LIST, since the
// root's children are then the manager's frames. Without one they are the root's children, which
// XQueryTree gives bottom to top. Both are walked front to back.
//
// Each call uses its own connection to the display of $DISPLAY, so that it depends on no state of
// the GUI toolkit; a window may vanish at any moment during the walk, so X errors are ignored
// while the connection is in use and a vanished window is simply left out.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/codepage.h"
#include "winlist/top_windows.h"

namespace zv {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace desktop {
namespace {

constexpr std::size_t kTitleBytes = 255;  // as GetWindowTextA into 256 bytes
constexpr std::size_t kClassNameBytes = 49;  // as GetClassNameA into 50 bytes
// A title property is read up to this many bytes: every character gives at least one byte of the
// ANSI code page and takes at most four of UTF-8, so 1024 bytes always fill the 255 of a title.
constexpr long kTitlePropertyLongs = 1024 / 4;
constexpr long kClassPropertyLongs = 4096 / 4;
constexpr long kWindowListLongs = 1 << 20;
constexpr long kWmStateIconic = 3;

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// An own connection with X errors ignored while it is open.
class Connection {
public:
    Connection() : display_(XOpenDisplay(nullptr))
    {
        if (display_) previousHandler_ = XSetErrorHandler(IgnoreXError);
    }
    ~Connection()
    {
        if (!display_) return;
        XSync(display_, False);
        XSetErrorHandler(previousHandler_);
        XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* Get() const { return display_; }
    Atom Intern(const char* name) const { return XInternAtom(display_, name, False); }

private:
    Display* display_;
    int (*previousHandler_)(Display*, XErrorEvent*) = nullptr;
};

// A property as Xlib hands it out: for format 32 an array of longs, else the bytes.
class Property {
public:
    Property(Display* display, Window window, Atom property, Atom type, long maxLongs)
    {
        int format = 0;
        unsigned long after = 0;
        if (XGetWindowProperty(display, window, property, 0, maxLongs, False, type, &type_, &format, &count_, &after,
                               &data_) != Success) {
            data_ = nullptr;
            count_ = 0;
            type_ = None;
        }
        format_ = format;
        if (!data_) count_ = 0;
    }
    ~Property()
    {
        if (data_) XFree(data_);
    }
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    bool Present() const { return type_ != None; }
    Atom Type() const { return type_; }
    std::vector<unsigned long> Longs() const
    {
        if (format_ != 32 || !data_) return {};
        const auto* items = reinterpret_cast<const unsigned long*>(data_);
        return std::vector<unsigned long>(items, items + count_);
    }
    std::string_view Bytes() const
    {
        if (format_ != 8 || !data_) return {};
        return {reinterpret_cast<const char*>(data_), count_};
    }

private:
    unsigned char* data_ = nullptr;
    unsigned long count_ = 0;
    Atom type_ = None;
    int format_ = 0;
};

bool LongAt(Display* display, Window window, Atom property, Atom type, unsigned long& value)
{
    Property p(display, window, property, type, 1);
    const auto items = p.Longs();
    if (items.empty()) return false;
    value = items[0];
    return true;
}

// Whether a window manager runs: the window it names on the root names itself.
bool WindowManagerRuns(const Connection& x, Window root)
{
    const Atom check = x.Intern("_NET_SUPPORTING_WM_CHECK");
    unsigned long child = 0;
    if (!LongAt(x.Get(), root, check, XA_WINDOW, child) || child == 0) return false;
    unsigned long self = 0;
    return LongAt(x.Get(), static_cast<Window>(child), check, XA_WINDOW, self) && self == child;
}

// The toplevels, front to back.
std::vector<Window> TopWindowsFrontToBack(const Connection& x, Window root)
{
    std::vector<Window> bottomToTop;
    bool listed = false;
    if (WindowManagerRuns(x, root)) {
        for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
            Property list(x.Get(), root, x.Intern(name), XA_WINDOW, kWindowListLongs);
            if (!list.Present()) continue;
            for (unsigned long w : list.Longs()) bottomToTop.push_back(static_cast<Window>(w));
            listed = true;
            break;
        }
    }
    if (!listed) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x.Get(), root, &rootReturn, &parent, &children, &count) && children) {
            bottomToTop.assign(children, children + count);
        }
        if (children) XFree(children);
    }
    return std::vector<Window>(bottomToTop.rbegin(), bottomToTop.rend());
}

// At most maxBytes of GBK text, never ending in half a double-byte character.
Text CutAtCharacter(std::string_view gbk, std::size_t maxBytes)
{
    std::size_t end = 0;
    while (end < gbk.size()) {
        const bool lead = static_cast<unsigned char>(gbk[end]) >= 0x80 && end + 1 < gbk.size();
        const std::size_t step = lead ? 2 : 1;
        if (end + step > maxBytes) break;
        end += step;
    }
    return Text(gbk.substr(0, end));
}

Text GbkFromUtf16(const std::u16string& units, std::size_t maxBytes)
{
    return CutAtCharacter(nls::FromWide(nls::kGbk, units), maxBytes);
}

Text GbkFromUtf8(std::string_view utf8, std::size_t maxBytes)
{
    return GbkFromUtf16(nls::ToWide(nls::kUtf8, utf8.substr(0, utf8.find('\0'))), maxBytes);
}

// ISO 8859-1, the encoding of STRING properties: every byte is the code point of its character.
Text GbkFromLatin1(std::string_view latin1, std::size_t maxBytes)
{
    latin1 = latin1.substr(0, latin1.find('\0'));
    std::u16string wide;
    wide.reserve(latin1.size());
    for (char c : latin1) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return GbkFromUtf16(wide, maxBytes);
}

// _NET_WM_NAME, else WM_NAME in whatever encoding its type names.
Text WindowTitle(const Connection& x, Window window)
{
    const Atom utf8String = x.Intern("UTF8_STRING");
    {
        Property name(x.Get(), window, x.Intern("_NET_WM_NAME"), utf8String, kTitlePropertyLongs);
        if (name.Present() && name.Type() == utf8String) return GbkFromUtf8(name.Bytes(), kTitleBytes);
    }
    Property name(x.Get(), window, XA_WM_NAME, AnyPropertyType, kTitlePropertyLongs);
    const std::string_view bytes = name.Bytes();
    if (bytes.empty()) return Text();
    if (name.Type() == XA_STRING) return GbkFromLatin1(bytes, kTitleBytes);
    if (name.Type() == utf8String) return GbkFromUtf8(bytes, kTitleBytes);
    // COMPOUND_TEXT and the like: Xlib converts them.
    XTextProperty property{};
    property.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    property.encoding = name.Type();
    property.format = 8;
    property.nitems = bytes.size();
    char** list = nullptr;
    int count = 0;
    Text title;
    if (Xutf8TextPropertyToTextList(x.Get(), &property, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) title = GbkFromUtf8(list[0], kTitleBytes);
    }
    if (list) XFreeStringList(list);
    return title;
}

// The class part of WM_CLASS (instance name, zero byte, class name).
Text WindowClassName(const Connection& x, Window window)
{
    Property hint(x.Get(), window, XA_WM_CLASS, XA_STRING, kClassPropertyLongs);
    std::string_view bytes = hint.Bytes();
    const std::size_t split = bytes.find('\0');
    if (split == std::string_view::npos) return Text();
    return GbkFromLatin1(bytes.substr(split + 1), kClassNameBytes);
}

// Shown or minimised, as IsWindowVisible counts: mapped and viewable, or iconic under a window
// manager. Override-redirect windows (menus, tooltips, drag icons) are no toplevels of an
// application.
bool IsVisibleTopWindow(const Connection& x, Window window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.Get(), window, &attributes)) return false;
    if (attributes.override_redirect) return false;
    if (attributes.map_state == IsViewable) return true;
    const Atom wmState = x.Intern("WM_STATE");
    unsigned long state = 0;
    return LongAt(x.Get(), window, wmState, wmState, state) && static_cast<long>(state) == kWmStateIconic;
}

}  // namespace

void CollectVisibleTopWindows()
{
    const Connection x;
    if (!x.Get()) return;
    const Window root = DefaultRootWindow(x.Get());
    const Atom pidAtom = x.Intern("_NET_WM_PID");
    for (Window window : TopWindowsFrontToBack(x, root)) {
        WindowInfo entry;
        if (IsVisibleTopWindow(x, window)) {
            entry.handle = static_cast<WindowHandle>(window);
            unsigned long pid = 0;
            if (LongAt(x.Get(), window, pidAtom, XA_CARDINAL, pid)) entry.processId = static_cast<uint32_t>(pid);
            entry.threadId = 0;  // X11 does not record the creating thread
            entry.title = WindowTitle(x, window);
            entry.className = WindowClassName(x, window);
            gWindowList.Add(entry);
        }
    }
}

}  // namespace desktop
}  // namespace zv
