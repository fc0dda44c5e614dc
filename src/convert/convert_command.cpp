#include "convert/convert_command.h"

#include "text/bytes.h"
#include "web/web_request.h"

namespace zv {

Text FetchText(Text& address)
{
    return ToText(网页_访问(address));
}

Text TextBetween(const Text& whole, const Text& left, const Text& right)
{
    const int32_t p = TextFind(whole, left, 1, false);
    // Without the left marker there is nothing to cut out: counting on from position -1 would
    // hand back a piece of the answer that was never meant as a short link.
    if (p == -1) return Text();
    const Text rest = TextMid(whole, p + TextLength(left), TextLength(whole));
    const int32_t q = TextFind(rest, right, 1, false);
    return TextMid(rest, 1, q - 1);
}

}  // namespace zv
