// SPDX-License-Identifier: MIT
// The one general HTTP request: 网页_访问.
//
// Sends a GET or POST request for an address with browser-like default headers, the caller's
// header lines, cookies, POST data and an optional HTTP proxy; reads the whole answer in blocks
// of 1024 bytes while it handles the pending window messages before each block; stores the
// cookies that the answer sets in the HTTP client's cookie store; hands back the raw response
// headers; returns the body, as received or converted from UTF-8 or Big5 into GBK text.
// Every failure gives the empty ByteSet; a wrong access method is refused with a notice.
//
// What runs between two reads and where the notice goes are the caller's (WebRequestHost): the
// program hands in its window's message pump and its notice box, a program without windows its
// own, so that the request itself needs no GUI layer.
#pragma once

#include <cstdint>
#include <optional>

#include "text/bytes.h"
#include "text/text.h"

namespace zv {

// "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"
extern const char* const kWebUserAgent;

// The services of the program around a request.
class WebRequestHost {
public:
    virtual ~WebRequestHost() = default;
    // Runs before each read of the answer (the program: the window messages already waiting).
    // Anything may happen here, another request included; the request reads on afterwards.
    virtual void BetweenReads() = 0;
    // Shows a notice to the user and returns once it has been seen (the program: the notice box
    // with its defaults). message is text in the ANSI code page.
    virtual void ShowNotice(const Text& message) = 0;
};

// The parameters, in their order, after the host that the request runs in:
//   address          in-out: on return the trimmed address, completed with "http://" unless it
//                    begins with "http://" or "https://" (exact case); not completed when the
//                    access method is refused.
//   访问方式          absent or 0: GET; 1: POST; any other value: a notice and the empty result.
//   proxy            HTTP proxy ("host:port"); empty or spaces only: direct access.
//   headers          in-out, may be null (no lines): extra request header lines, each ended by
//                    CR LF; on return the whole header block that was sent.
//   postData         the body of a POST request.
//   cookies          the value of a Cookie request line.
//   answerType       0 (or any value but 1 and 2): the body as received; 1: from UTF-8; 2: from
//                    Big5 (cut before the first zero byte, converted to GBK).
//   responseHeaders  out, may be null: the raw response headers (status line and header lines,
//                    each ended by CR LF, then an empty line), whole; empty when no answer came.
// An "https://" address goes over TLS with the certificate verified, to the port it names or 443.
// An address holding CR or LF is refused: nothing is sent and the result is empty.
ByteSet 网页_访问(WebRequestHost& host, Text& address, std::optional<int32_t> 访问方式 = std::nullopt,
                  const Text& proxy = Text(), Text* headers = nullptr, const Text& postData = Text(),
                  const Text& cookies = Text(), int32_t answerType = 0, Text* responseHeaders = nullptr);

}  // namespace zv
