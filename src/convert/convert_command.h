// The Convert command and its helpers: one GET request whose answer is taken as text, and the
// cutting of a short link out of that answer.
#pragma once

#include <functional>
#include <string_view>

#include "text/text.h"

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
Text FetchText(Text& address);

// How the Convert command has its short-link request answered: FetchText in the program; a test
// hands in its own.
using AnswerFetcher = std::function<Text(Text& address)>;

// The handler of the Convert button: the short link of the share address in 编辑框1, with
// "?.mp3" appended, goes into 编辑框2. Reports nothing; a failed request shows as "?.mp3".
void ConvertCommand(EditBoxes& window, const AnswerFetcher& fetch = FetchText);

// The Convert command's work between reading and writing the boxes: the share-address rules,
// the request to the short-link service and the cutting out of its answer, with "?.mp3".
Text ConvertToShortLink(const Text& shareAddress, const AnswerFetcher& fetch = FetchText);

// The short-link request address for a gateway address, which goes into the query unescaped:
// ShortLinkEndpoint + "/app/urlzip/box/json.php?url=" + gateway + "&type=" + ShortLinkDomain.
Text ShortLinkRequestAddress(const Text& gatewayAddress);

// The text of whole between the first occurrence of left and the first occurrence of right after
// it (exact byte comparison at character starts). Empty when whole holds no left, or no right
// after it.
Text TextBetween(const Text& whole, const Text& left, const Text& right);

}  // namespace zv
