// SPDX-License-Identifier: MIT
// What the service sends back: the reply of one request, and the pages it is made of (the HTML
// pages a person sees, the JSON the desktop program reads, and the short texts of refusals).
#pragma once

#include "shortlink/metrics.h"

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

// The page that shows where a link goes and how often it was followed, without following it.
Reply PreviewPage(std::string_view code, std::string_view target, std::int64_t visits);

// A redirect to location (the Location header's value).
Reply RedirectReply(std::string location);

// 503s: the store cannot be read, cannot store a link, or the codes cannot be computed.
Reply StoreUnreadable();
Reply StoreFailure();
Reply CodeFailure();

}  // namespace zv::shortlink
