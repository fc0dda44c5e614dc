// SPDX-License-Identifier: MIT
#include "app/window_request_host.h"

#include "text/pending.h"
#include "winlist/winlist.h"

namespace zv {

void WindowRequestHost::BetweenReads() { ProcessPendingMessages(); }

// Only the message is passed; NoticeBox supplies the other defaults.
void WindowRequestHost::ShowNotice(const Text& message) { NoticeBox(message); }

}  // namespace zv
