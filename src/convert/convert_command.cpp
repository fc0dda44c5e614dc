// SPDX-License-Identifier: MIT
#include "convert/convert_command.h"

#include "convert/share_rules.h"
#include "convert/shortlink_service.h"
#include "shortlink/protocol.h"
#include "text/bytes.h"
#include "web/web_request.h"

namespace zv {
namespace {

// Appended to whatever short link is cut out. An answer without one still yields this suffix
// alone, so 编辑框2 is never left empty by the command.
constexpr const char* kSuffix = "?.mp3";

}  // namespace

void ConvertCommand(EditBoxes& window, const AnswerFetcher& fetch)
{
    // The box is read once, before the request is sent, so the address converted is the one
    // present when the command starts.
    const Text shareAddress = window.ReadEditBox("编辑框1");
    const ShortLinkConversion conversion = ConvertToShortLink(shareAddress, fetch);
    window.SetEditBox("编辑框2", conversion.result);
}

void ConvertCommand(EditBoxes& window, WebRequestHost& host) { ConvertCommand(window, FetchThrough(host)); }

ShortLinkConversion ConvertToShortLink(const Text& shareAddress, const AnswerFetcher& fetch)
{
    // Every step's output is kept in c as well as passed on. A caller or test can then see where a
    // conversion stopped: an empty gateway, answer or shortLink.
    ShortLinkConversion c;
    c.gateway = ConvertShareAddress(shareAddress);
    Text request = ShortLinkRequestAddress(c.gateway);
    c.answer = fetch(request);
    c.shortLink = TextBetween(c.answer, Text(shortlink::kAnswerLeft), Text(shortlink::kAnswerRight));
    c.result = TextConcat(c.shortLink, Text(kSuffix));
    return c;
}

ShortLinkConversion ConvertToShortLink(WebRequestHost& host, const Text& shareAddress)
{
    return ConvertToShortLink(shareAddress, FetchThrough(host));
}

AnswerFetcher FetchThrough(WebRequestHost& host)
{
    // The lambda captures host by reference, so the returned fetcher must not be called after host
    // is gone.
    return [&host](Text& address) { return FetchText(host, address); };
}

Text ShortLinkRequestAddress(const Text& gatewayAddress)
{
    const ShortLinkService& service = CurrentShortLinkService();
    return TextConcat(Text(service.endpoint), Text(shortlink::kShortenPath), Text("?"),
                      Text(shortlink::kTargetParameter), gatewayAddress, Text("&"), Text(shortlink::kTypeParameter),
                      Text(service.domain));
}

Text FetchText(WebRequestHost& host, Text& address) { return ToText(网页_访问(host, address)); }

Text TextBetween(const Text& whole, const Text& left, const Text& right)
{
    const int32_t p = TextFind(whole, left, 1, false);
    // Without the left marker there is nothing to cut out: counting on from position -1 would
    // hand back a piece of the answer that was never meant as a short link.
    if (p == -1) return Text();
    // TextFind gives the 1-based start of left. For whole "ab[x]c" and left "[", p is 3 and the
    // rest begins at 3 + 1 = 4, giving "x]c". TextLength(whole) as the count covers at least every
    // character that remains.
    const Text rest = TextMid(whole, p + TextLength(left), TextLength(whole));
    const int32_t q = TextFind(rest, right, 1, false);
    // q is the 1-based position of right in rest, so q - 1 characters precede it. For "x]c" with
    // "]", q is 2 and the result is "x". A right marker at the very start (q = 1) gives the empty
    // Text.
    return TextMid(rest, 1, q - 1);
}

}  // namespace zv
