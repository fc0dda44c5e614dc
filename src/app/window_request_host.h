// SPDX-License-Identifier: MIT
// What the main window hands a web request (web/web_request.h): between two reads, the window
// messages already waiting are handled, so that the window stays live and its handlers can run
// in the middle of a request; a notice goes into the notice box, with its defaults (the
// information icon, the title "友情提醒" and the program's window as owner).
#pragma once

#include "web/web_request.h"

namespace zv {

class WindowRequestHost final : public WebRequestHost {
public:
    void BetweenReads() override;
    void ShowNotice(const Text& message) override;
};

}  // namespace zv
