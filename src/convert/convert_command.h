// SPDX-License-Identifier: MIT
// The Convert command and its helpers: one GET request whose answer is taken as text, and the
// cutting of a short link out of that answer.
#pragma once

#include <functional>
#include <string_view>

#include "text/text.h"
#include "web/web_request.h"

namespace zv {

// What the Convert command sees of the main window: its edit boxes, read and set by name.
class EditBoxes {
public:
    virtual ~EditBoxes() = default;
    // The box's current content; the empty Text for an empty box.
    virtual Text ReadEditBox(std::string_view name) = 0;
    // Replaces the box's whole content.
    virtual void SetEditBox(std::string_view name, const Text& value) = 0;
};

// The body of the answer to a GET request for address, as text: the bytes before its first zero
// byte. The empty Text when the request fails; the HTTP status is not looked at. address is
// handed on to the web request, which leaves the trimmed and completed address in it.
Text FetchText(WebRequestHost& host, Text& address);

// How the Convert command has its short-link request answered: FetchText through the caller's
// host in the programs (FetchThrough); a test hands in its own.
using AnswerFetcher = std::function<Text(Text& address)>;
AnswerFetcher FetchThrough(WebRequestHost& host);

// What became of one share address on its way to a short link, step by step.
struct ShortLinkConversion {
    Text gateway;  // the gateway address; empty when no share-address rule recognised the address
    Text answer;  // the short-link service's answer as text; empty when none came
    Text shortLink;  // the short link cut out of the answer; empty when it held none
    Text result;  // shortLink + "?.mp3": what the command writes into 编辑框2
};

// The handler of the Convert button: the short link of the share address in 编辑框1, with
// "?.mp3" appended, goes into 编辑框2. Reports nothing; a failed request shows as "?.mp3". The
// request runs in host (the window's message pump and notice box), or is answered by fetch.
void ConvertCommand(EditBoxes& window, WebRequestHost& host);
void ConvertCommand(EditBoxes& window, const AnswerFetcher& fetch);

// The Convert command's work between reading and writing the boxes: the share-address rules,
// the request to the short-link service (sent also when no rule matched, with the empty gateway
// address) and the cutting out of its answer, with "?.mp3".
ShortLinkConversion ConvertToShortLink(WebRequestHost& host, const Text& shareAddress);
ShortLinkConversion ConvertToShortLink(const Text& shareAddress, const AnswerFetcher& fetch);

// The short-link request address for a gateway address, which goes into the query unescaped:
// ShortLinkEndpoint + "/app/urlzip/box/json.php?url=" + gateway + "&type=" + ShortLinkDomain.
Text ShortLinkRequestAddress(const Text& gatewayAddress);

// The text of whole between the first occurrence of left and the first occurrence of right after
// it (exact byte comparison at character starts). Empty when whole holds no left, or no right
// after it.
Text TextBetween(const Text& whole, const Text& left, const Text& right);

}  // namespace zv
