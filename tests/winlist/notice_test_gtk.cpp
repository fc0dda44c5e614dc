// SPDX-License-Identifier: MIT
// The notice box as a GTK dialog: what MessageBoxA does that the dialog must do too.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would clash with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "support/notice_closer.h"
#include "support/test_desktop.h"
#include "winlist/winlist.h"

namespace zv {
namespace {

using test::NoticeCloser;
using test::SeenNotice;

TEST(NoticeBoxGtk, ClosesAsTheWindowsMessageBoxDoes)
{
    // OK alone: closing is OK. Yes/No: the box cannot be closed, the closer's fallback (Enter,
    // the default Yes) ends it.
    const struct {
        int32_t style;
        int32_t result;
    } cases[] = {{kMbOk, 0}, {kMbYesNo, 5}, {kMbAbortRetryIgnore, 2}, {kMbRetryCancel, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        NoticeCloser closer(NoticeCloser::kCloseBox);
        EXPECT_EQ(NoticeBox("zv", c.style, std::nullopt, WindowHandle{0}), c.result);
        EXPECT_EQ(closer.Seen().size(), 1u);
    }
}

TEST(NoticeBoxGtk, RefusesAButtonTypeItDoesNotKnow)
{
    for (int32_t style : {7, 0xF | kMbIconInformation}) {
        SCOPED_TRACE(style);
        NoticeCloser closer;
        EXPECT_EQ(NoticeBox("zv", style, std::nullopt, WindowHandle{0}), -1);
        EXPECT_TRUE(closer.Seen().empty());
    }
}

TEST(NoticeBoxGtk, ShowsMessageAndTitleAsPlainText)
{
    const Text message("<b>bold</b> & <i>\xD6\xD0</i>");  // "中"
    const Text title("a & <b>");
    NoticeCloser closer;
    EXPECT_EQ(NoticeBox(message, std::nullopt, title, WindowHandle{0}), 0);
    const std::vector<SeenNotice> seen = closer.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, message);
    EXPECT_EQ(seen[0].title, title);
}

TEST(NoticeBoxGtk, BelongsToOurOwnGtkWindow)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "zv gtk");
    gtk_widget_show(window);
    test::SyncWindowSystem();
    const WindowHandle xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));

    EXPECT_EQ(FindProcessWindow(CurrentProcessId()), xid) << "GTK sets _NET_WM_PID";
    {
        NoticeCloser closer;
        EXPECT_EQ(NoticeBox("zv"), 0);
        const std::vector<SeenNotice> seen = closer.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].owner, xid);
    }
    gtk_widget_destroy(window);
    test::SyncWindowSystem();
    EXPECT_EQ(FindProcessWindow(CurrentProcessId()), 0u);
}

}  // namespace
}  // namespace zv
