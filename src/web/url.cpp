// SPDX-License-Identifier: MIT
// Address parts.
#include "web/url.h"

namespace zv {

Text UrlGetHost(const Text& address)
{
    Text rest = TextReplaceAll(address, "https://", Text(), 1, -1, true);
    rest = TextReplaceAll(rest, "http://", Text(), 1, -1, true);
    const int32_t slash = TextFind(rest, "/");
    if (slash != -1) rest = TextLeft(rest, slash - 1);
    rest = TextLower(rest);
    const int32_t colon = TextFind(rest, ":");
    if (colon != -1) rest = TextLeft(rest, colon - 1);
    return rest;
}

Text UrlGetPath(const Text& address)
{
    const Text host = UrlGetHost(address);
    // A host not found gives -1, so the slash search then starts at the first character.
    const int32_t hostAt = TextFind(address, host, 1, true);
    const int32_t slash = TextFind(address, "/", hostAt < 1 ? 1 : hostAt);
    if (slash == -1) return Text("/");
    return TextRight(address, TextLength(address) - slash + 1);
}

int32_t UrlGetPort(const Text& address)
{
    Text hostAndPort;
    if (TextCompare(TextLeft(address, 7), "http://", false) == 0) {
        const int32_t slash = TextFind(address, "/", 8);
        hostAndPort = slash != -1 ? TextMid(address, 8, slash - 8) : TextReplaceAt(address, 1, 7, Text());
    } else {
        const int32_t slash = TextFind(address, "/");
        hostAndPort = slash != -1 ? TextLeft(address, slash - 1) : address;
    }
    const int32_t colon = TextFind(hostAndPort, ":");
    // Everything after the colon is read as a number, so "host:8080" gives 8080.
    const Text portText = colon != -1 ? TextRight(hostAndPort, TextLength(hostAndPort) - colon) : Text("80");
    return NumberToInt(TextToNumber(portText));
}

}  // namespace zv
