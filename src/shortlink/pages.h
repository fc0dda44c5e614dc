// SPDX-License-Identifier: MIT
// What the service sends back: the reply of one request, and the pages it is made of (the HTML
// pages a person sees, the JSON the desktop program reads, and the short texts of refusals).
#pragma once

#include "shortlink/metrics.h"
#include "shortlink/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::shortlink {

struct Reply {
    RequestKind kind = RequestKind::Other;  // what the metrics count it under
    unsigned status = 200;
    const char* contentType = nullptr;  // static text; nullptr: no Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// A reply of plain text in UTF-8.
Reply TextReply(unsigned status, std::string body);

// 405, with the methods allowed.
Reply MethodNotAllowed(std::string_view allow);

// The page of an address with no link.
Reply NotFoundPage();

// The JSON of a new or known link, as the desktop program cuts it out (protocol.h).
Reply LinkPage(std::string_view domain, std::string_view code);

// What the preview of a link (/CODE+) shows.
struct Preview {
    std::string_view code;
    const StoredLink* link = nullptr;  // its totals with the visits not written yet added
    LinkState state = LinkState::Active;  // at the time of the request
    UtcDay today = 0;
    // The visits of the last kPreviewDays days up to today, oldest first; days without visits
    // may be left out.
    std::vector<DayVisits> days;
};
inline constexpr int kPreviewDays = 30;

// The page that shows a link's state, where it goes (never for a blocked link, nor once its
// target is purged), how often it was followed, and its last 30 days as a bar chart (SVG in the
// page, no script), without following it.
Reply PreviewPage(const Preview& preview);

// 410 Gone for a link that is not active: a short page naming its state, never its target.
Reply GonePage(std::string_view code, LinkState state);

// 403: a target this service does not link to (why: a short text for the client).
Reply TargetRefused(std::string_view why);

// 429 with Retry-After: the client made too many links lately.
Reply TooManyCreations(int retryAfterSeconds);

// A redirect to location (the Location header's value).
Reply RedirectReply(std::string location);

// 503s: the store cannot be read, cannot store a link, or the codes cannot be computed.
Reply StoreUnreadable();
Reply StoreFailure();
Reply CodeFailure();

}  // namespace zv::shortlink
