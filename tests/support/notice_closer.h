// SPDX-License-Identifier: MIT
// Closes the modal notice boxes (message boxes) that this process shows while a NoticeCloser is
// alive, and records what each one showed. A test makes one before the call that shows a box:
//
//     zv::test::NoticeCloser closer;              // presses the default button (Enter)
//     EXPECT_EQ(zv::NoticeBox("..."), 0);
//     ASSERT_EQ(closer.Seen().size(), 1u);
//
// win32: a watcher thread finds the dialog boxes of the creating thread and sends them the
// button's command. linux: a GLib timeout on the default main context, which the box's own modal
// loop runs, finds the GTK message dialogs and clicks the button; the first closer initialises GTK
// on the display when the test has not.
// A box still open half a second after its action (one that cannot be closed that way) gets the
// default button.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "text/text.h"
#include "winlist/winlist.h"

namespace zv::test {

struct SeenNotice {
    Text title;  // in the ANSI code page
    Text message;
    WindowHandle owner = 0;  // the window the box belongs to, 0 for none
    std::vector<int32_t> buttons;  // the ids (kIdOk ...) of its buttons, left to right
    int32_t icon = 0;  // kMbIconError ... kMbIconInformation, 0 for none, -1 other
};

class NoticeCloser {
public:
    static constexpr int32_t kDefaultButton = 0;  // Enter
    static constexpr int32_t kCloseBox = -1;  // the close button, Esc

    // action: kDefaultButton, kCloseBox or the id of the button to press (kIdYes ...).
    explicit NoticeCloser(int32_t action = kDefaultButton);
    ~NoticeCloser();
    NoticeCloser(const NoticeCloser&) = delete;
    NoticeCloser& operator=(const NoticeCloser&) = delete;

    std::vector<SeenNotice> Seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::test
