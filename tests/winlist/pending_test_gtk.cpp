// Pending messages over the GLib main context: what GTK's way of dispatching adds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "text/pending.h"
#include "winlist/test_desktop.h"

namespace zv {
namespace {

class PendingGtk : public testing::Test {
protected:
    // Clears any quit request a test left behind, then drains what is still queued, so the next
    // test starts with neither a pending quit nor stray callbacks.
    void TearDown() override
    {
        TakeQuitRequest();
        ProcessPendingMessages();
    }
};

TEST_F(PendingGtk, DispatchesNothingWhileAQuitIsPending)
{
    int ran = 0;
    test::PostToQueue([&] { ++ran; });
    PostQuitRequest(1);
    // With a quit pending, the queued callback stays queued; after the request is taken it runs,
    // so it was held back, not dropped.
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
    // An idle source that keeps returning G_SOURCE_CONTINUE is ready on every iteration, yet
    // ProcessPendingMessages must still come back, having run it at least once.
    const guint source = g_idle_add([](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
    }, &runs);
    ProcessPendingMessages();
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
    }), &mapped);
    gtk_widget_show(window);
    test::SyncWindowSystem();  // the server's MapNotify is now waiting
    EXPECT_FALSE(mapped);
    ProcessPendingMessages();
    EXPECT_TRUE(mapped);
    gtk_widget_destroy(window);
    test::SyncWindowSystem();
}

TEST_F(PendingGtk, MainLoopWakesForAQuitPostedByATimer)
{
    // The quit comes from a timeout 20 ms later, so RunMessageLoop must be blocked waiting and
    // wake for it to return the posted 9.
    g_timeout_add(20, [](gpointer) -> gboolean {
        PostQuitRequest(9);
        return G_SOURCE_REMOVE;
    }, nullptr);
    EXPECT_EQ(RunMessageLoop(), 9);
}

}  // namespace
}  // namespace zv
