// The Convert command's helpers: one GET request whose answer is taken as text, and the cutting
// of a short link out of that answer.
#pragma once

#include "text/text.h"

namespace zv {

// The body of the answer to a GET request for address, as text: the bytes before its first zero
// byte. The empty Text when the request fails; the HTTP status is not looked at. address is
// handed on to the web request, which leaves the trimmed and completed address in it.
Text FetchText(Text& address);

// The text of whole between the first occurrence of left and the first occurrence of right after
// it (exact byte comparison at character starts). Empty when whole holds no left, or no right
// after it.
Text TextBetween(const Text& whole, const Text& left, const Text& right);

}  // namespace zv
