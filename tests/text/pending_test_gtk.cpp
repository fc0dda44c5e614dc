// SPDX-License-Identifier: MIT
// Pending messages over the GLib main context: what GTK's way of dispatching adds.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "support/test_desktop.h"
#include "text/pending.h"
#include "text/pending_gtk.h"

namespace zv {
namespace {

// TearDown drops any quit request a test left behind and dispatches whatever still waits, so each
// test starts with no pending quit and nothing queued from the one before.
class PendingGtk : public testing::Test {
protected:
    void TearDown() override
    {
        TakeQuitRequest();
        ProcessPendingMessages();
    }
};

// The posted callback stays queued while quit code 1 is pending: ran is still 0 after the first
// call and becomes 1 only after TakeQuitRequest clears the quit.
TEST_F(PendingGtk, DispatchesNothingWhileAQuitIsPending)
{
    int ran = 0;
    test::PostToQueue([&] { ++ran; });
    PostQuitRequest(1);
    ProcessPendingMessages();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(QuitRequested());
    EXPECT_EQ(TakeQuitRequest(), std::optional<int32_t>(1));
    ProcessPendingMessages();
    EXPECT_EQ(ran, 1);
}

TEST_F(PendingGtk, ReturnsDespiteASourceThatIsAlwaysReady)
{
    int runs = 0;
    // An idle source returning G_SOURCE_CONTINUE is ready on every iteration, so the call has to
    // return even though the context never runs dry; runs > 0 shows it still dispatched at least
    // once.
    const guint source = g_idle_add(
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &runs);
    ProcessPendingMessages();
    // The source holds the address of the local runs, so it is removed before the test returns and
    // before any later call could dispatch it.
    g_source_remove(source);
    EXPECT_GT(runs, 0);
}

TEST_F(PendingGtk, DispatchesTheEventsOfAGtkWindow)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    bool mapped = false;
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         *static_cast<bool*>(data) = true;
                         return FALSE;
                     }),
                     &mapped);
    gtk_widget_show(window);
    test::SyncWindowSystem();  // the server's MapNotify is now waiting
    // Until the next call nothing has dispatched the waiting MapNotify, so the handler has not
    // run.
    EXPECT_FALSE(mapped);
    ProcessPendingMessages();
    EXPECT_TRUE(mapped);
    gtk_widget_destroy(window);
    // The sync makes the destruction reach the server before the next test starts.
    test::SyncWindowSystem();
}

// ---------------------------------------------------------------------------------------------
// Whatever is waiting when ProcessPendingMessages is called gets dispatched by that very call,
// also when the calls before it found nothing (and may rely on what they saw), and whatever the
// kind of the waiting event; with either way of learning that a descriptor became ready.

class PendingGtkWaiting : public testing::TestWithParam<ReadinessLook> {
public:
    void SetUp() override
    {
        // The look in use before the test is kept so TearDown can put it back and later suites do
        // not inherit this parameter.
        initial_ = CurrentReadinessLook();
        if (!UseReadinessLook(GetParam())) GTEST_SKIP() << "the kernel gives this process no io_uring";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        display_ = gdk_display_get_default();
        xdisplay_ = gdk_x11_display_get_xdisplay(display_);
        // The atom is interned by name and lets Filter pick out the test's own ClientMessages from
        // every other native event.
        marker_ = XInternAtom(xdisplay_, "ZV_PENDING_MARKER", False);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Realizing creates the X window now, so the xid read on the next line exists before
        // anything is sent to it.
        gtk_widget_realize(window_);
        xid_ = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<PendingGtkWaiting*>(self)->handled_ = true;
                             // Returning TRUE stops GTK's default delete handling, which keeps the
                             // window alive for the cases that follow the GDK_DELETE one.
                             return TRUE;
                         }),
                         this);
        // A filter for a null window sees every native event of the display before GDK translates
        // it.
        gdk_window_add_filter(nullptr, &PendingGtkWaiting::Filter, this);
        // A second connection lets sent events arrive on GDK's socket instead of being placed in
        // Xlib's queue of GDK's own connection.
        sender_ = XOpenDisplay(nullptr);
        ASSERT_NE(sender_, nullptr);
        test::SyncWindowSystem();
    }
    void TearDown() override
    {
        gdk_window_remove_filter(nullptr, &PendingGtkWaiting::Filter, this);
        if (window_) gtk_widget_destroy(window_);
        if (sender_) XCloseDisplay(sender_);
        TakeQuitRequest();
        ProcessPendingMessages();
        UseReadinessLook(initial_);
    }

    // A ClientMessage that marks our test, to the test window.
    XEvent Marker() const
    {
        // Zero-initializing leaves the message data empty; only the fields the filter and the
        // server need are set.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = xdisplay_;
        e.xclient.window = xid_;
        e.xclient.message_type = marker_;
        e.xclient.format = 32;
        return e;
    }

    // Sends the marker from a connection of its own and waits until it can be read from GDK's
    // display socket (without reading it).
    void SendMarkerToTheSocket()
    {
        XEvent e = Marker();
        // With an empty event mask, the X server delivers the event to the client that created the
        // window, which is GDK's connection.
        XSendEvent(sender_, xid_, False, NoEventMask, &e);
        XSync(sender_, False);
        pollfd p{ConnectionNumber(xdisplay_), POLLIN, 0};
        // poll returns 1 once the bytes are readable on GDK's descriptor and reads nothing, so the
        // event is still on the socket; 5000 ms bounds the wait.
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the event did not arrive";
    }

    static GdkFilterReturn Filter(GdkXEvent* native, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<PendingGtkWaiting*>(data);
        const auto* e = static_cast<XEvent*>(native);
        if (e->type != ClientMessage || e->xclient.message_type != self->marker_) return GDK_FILTER_CONTINUE;
        self->handled_ = true;
        // Removing the marker keeps GDK from translating it any further.
        return GDK_FILTER_REMOVE;
    }

    static gboolean SetHandled(gpointer self)
    {
        static_cast<PendingGtkWaiting*>(self)->handled_ = true;
        // Returning G_SOURCE_REMOVE makes every idle or timeout using this callback run once.
        return G_SOURCE_REMOVE;
    }

    GdkDisplay* display_ = nullptr;
    Display* xdisplay_ = nullptr;
    Display* sender_ = nullptr;
    Atom marker_ = 0;
    GtkWidget* window_ = nullptr;
    Window xid_ = 0;
    // Cleared before each post and set by Filter, the delete-event handler, SetHandled or the fd
    // callback.
    bool handled_ = false;
    ReadinessLook initial_ = ReadinessLook::Poll;
};

struct WaitingCase {
    const char* kind;
    // Made before the calls that find nothing; returns what undoes it.
    std::function<std::function<void()>(PendingGtkWaiting&)> arrange;
    // Makes the event wait, just before the call.
    std::function<void(PendingGtkWaiting&)> post;
};

TEST_P(PendingGtkWaiting, EveryKindOfWaitingEventIsDispatchedByTheNextCall)
{
    using Self = PendingGtkWaiting;
    // Arranges nothing and returns an undo that does nothing.
    const auto nothing = [](Self&) { return std::function<void()>([] {}); };
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(pipe(pipeFds), 0);
    GSource* manual = nullptr;  // a source whose ready time another thread sets

    const WaitingCase cases[] = {
        {"X event in Xlib's queue", nothing,
         [](Self& t) {
             XEvent e = t.Marker();
             // The event goes to the head of Xlib's queue on GDK's display, so nothing of it is on
             // the socket.
             XPutBackEvent(t.xdisplay_, &e);
         }},
        {"X event on the display socket", nothing, [](Self& t) { t.SendMarkerToTheSocket(); }},
        {"X event that a round trip has read in", nothing,
         [](Self& t) {
             t.SendMarkerToTheSocket();
             // The round trip reads the marker off the socket into Xlib's queue, leaving the
             // socket empty while the queue holds it.
             XSync(t.xdisplay_, False);
         }},
        {"event in GDK's own queue", nothing,
         [](Self& t) {
             GdkEvent* e = gdk_event_new(GDK_DELETE);
             // The extra reference balances the one gdk_event_free releases along with the event's
             // window.
             e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(t.window_)));
             gdk_display_put_event(t.display_, e);
             gdk_event_free(e);
         }},
        {"idle source of this thread", nothing, [](Self& t) { g_idle_add(&Self::SetHandled, &t); }},
        {"timeout that has come due",
         [](Self& t) {
             // The post sleeps 6 ms, twice this 3 ms interval, so the timeout is due when the next
             // call runs.
             const guint id = g_timeout_add(3, &Self::SetHandled, &t);
             return std::function<void()>([id] {
                 // Once dispatched, SetHandled has already removed the source, so it is destroyed
                 // only if it can still be found.
                 if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
             });
         },
         [](Self&) { g_usleep(6000); }},
        {"source attached from another thread", nothing,
         [](Self& t) { std::thread([&t] { g_idle_add(&Self::SetHandled, &t); }).join(); }},
        {"ready time set from another thread",
         [&manual](Self& t) {
             // With no prepare or check, this source becomes ready only when the post sets its
             // ready time to 0 from another thread; dispatch then calls SetHandled. The table is
             // static because the source keeps a pointer to it.
             static GSourceFuncs funcs = {nullptr,
                                          nullptr,
                                          [](GSource*, GSourceFunc callback, gpointer data) -> gboolean {
                                              return callback(data); },
                                          nullptr,
                                          nullptr,
                                          nullptr};
             manual = g_source_new(&funcs, sizeof(GSource));
             g_source_set_callback(manual, &Self::SetHandled, &t, nullptr);
             g_source_attach(manual, nullptr);
             // Destroys the source, drops the reference from g_source_new and clears manual for
             // the next arrange.
             return std::function<void()>([&manual] {
                 g_source_destroy(manual);
                 g_source_unref(manual);
                 manual = nullptr;
             });
         },
         [&manual](Self&) { std::thread([&manual] { g_source_set_ready_time(manual, 0); }).join(); }},
        {"descriptor of an fd source ready",
         [&pipeFds](Self& t) {
             // Watches the pipe's read end; the post writes one byte into the pipe.
             const guint id = g_unix_fd_add(
                 pipeFds[0], G_IO_IN,
                 [](gint fd, GIOCondition, gpointer self) -> gboolean {
                     char c;
                     (void)!read(fd, &c, 1);
                     static_cast<Self*>(self)->handled_ = true;
                     return G_SOURCE_CONTINUE;
                 },
                 &t);
             return std::function<void()>([id] { g_source_remove(id); });
         },
         [&pipeFds](Self&) { (void)!write(pipeFds[1], "x", 1); }},
    };
    for (const WaitingCase& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::function<void()> undo = c.arrange(*this);
        // Two calls that find nothing (the first may still dispatch what arranging brought).
        ProcessPendingMessages();
        ProcessPendingMessages();
        // handled_ is cleared after the quiet calls because they may have dispatched something
        // arranging brought.
        handled_ = false;
        c.post(*this);
        ProcessPendingMessages();
        EXPECT_TRUE(handled_);
        undo();
        // After the undo, this call dispatches what is left before the next case arranges.
        ProcessPendingMessages();
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_P(PendingGtkWaiting, AQuitPostedAfterQuietCallsStillStopsTheDispatching)
{
    ProcessPendingMessages();
    ProcessPendingMessages();
    g_idle_add(&PendingGtkWaiting::SetHandled, this);
    PostQuitRequest(5);
    ProcessPendingMessages();
    // The pending quit 5 blocks the idle source; it runs only after the quit is taken.
    EXPECT_FALSE(handled_);
    EXPECT_EQ(TakeQuitRequest(), std::optional<int32_t>(5));
    ProcessPendingMessages();
    EXPECT_TRUE(handled_);
}

TEST_P(PendingGtkWaiting, ADescriptorClosedAfterQuietCallsIsClosedOnceAMainLoopIterates)
{
    // The quiet calls watch the descriptors of the context; a watch must not keep a descriptor
    // that its owner closes open underneath, once the calls have stopped and a main loop runs.
    int pair[2] = {-1, -1};
    // A connected pair makes closing pair[0] visible at pair[1] as the end of the stream.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const guint id = g_unix_fd_add(
        pair[0], G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    ProcessPendingMessages();
    ProcessPendingMessages();
    ProcessPendingMessages();
    g_source_remove(id);
    close(pair[0]);
    // One non-blocking iteration of the default context lets the main loop let go of any watch it
    // still holds.
    g_main_context_iteration(nullptr, FALSE);
    pollfd peer{pair[1], POLLIN, 0};
    EXPECT_EQ(poll(&peer, 1, 2000), 1);
    char c = 0;
    // recv returns 0 only once no open descriptor refers to pair[0]'s end; MSG_DONTWAIT makes it
    // fail rather than hang if one does.
    EXPECT_EQ(recv(pair[1], &c, 1, MSG_DONTWAIT), 0) << "the peer does not see the end of the connection";
    close(pair[1]);
}

// Runs the waiting suite once per look, named Ring and Poll in the test names.
INSTANTIATE_TEST_SUITE_P(Looks, PendingGtkWaiting, testing::Values(ReadinessLook::Ring, ReadinessLook::Poll),
                         [](const testing::TestParamInfo<ReadinessLook>& info) {
                             return info.param == ReadinessLook::Ring ? std::string("Ring") : std::string("Poll");
                         });

TEST_F(PendingGtk, MainLoopWakesForAQuitPostedByATimer)
{
    // The quit is posted from inside a GLib dispatch 20 ms in; RunMessageLoop must wake from its
    // wait and return 9.
    g_timeout_add(
        20,
        [](gpointer) -> gboolean {
            PostQuitRequest(9);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    EXPECT_EQ(RunMessageLoop(), 9);
}

}  // namespace
}  // namespace zv
