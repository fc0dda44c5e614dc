// SPDX-License-Identifier: MIT
#include "shortlink/link_text.h"

#include "shortlink/protocol.h"

#include <array>
#include <utility>

namespace zv::shortlink {
namespace {

// Digit values in order: '0' is 0, 'A' is 10, 'a' is 36, 'z' is 61. DecodeCode computes the same
// values with character ranges instead of searching this string.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Lowers ASCII only. Bytes outside 'A'..'Z', including every byte of a multi-byte UTF-8 sequence,
// pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive prefix test, so "HTTP%3a%2F%2F" matches the lower-case prefix ParseShortenQuery
// passes. A text shorter than the prefix is false before substr is reached.
bool StartsWithLetters(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameLetters(text.substr(0, prefix.size()), prefix);
}

// Value 0..15 of one hex digit in either case, or -1, which callers test with >= 0.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// %XX sequences decoded once; a "%" that does not start one is kept.
std::string PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A "%" is decoded only when two following bytes exist and both are hex digits, so "%zz" or a
    // trailing "%4" is copied literally. Output is never scanned again, so "%2541" becomes "%41",
    // not "A".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits just consumed; the loop's ++i then moves past them.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Space, NUL and the other C0 controls, and DEL. CheckTarget refuses these bytes and LocationFor
// escapes them.
bool IsBadByte(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

// Different lengths differ at once. Otherwise the bytes are compared through Lower, so only ASCII
// letters fold.
bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::optional<ShortenQuery> ParseShortenQuery(std::string_view query)
{
    std::size_t start = std::string_view::npos;
    // A match counts only at the start of the query or right after "&", so a parameter whose name
    // merely ends in the target name is skipped. The first match that counts wins.
    for (std::size_t at = query.find(kTargetParameter); at != std::string_view::npos;
         at = query.find(kTargetParameter, at + 1)) {
        if (at == 0 || query[at - 1] == '&') {
            start = at + kTargetParameter.size();
            break;
        }
    }
    if (start == std::string_view::npos) return std::nullopt;

    // rest runs from just after the parameter name to the end of the query, so it may hold the
    // "&", "?" and "=" of an unescaped target.
    std::string_view rest = query.substr(start);
    ShortenQuery out;
    // The last "type=" that starts a parameter.
    std::size_t typeAt = rest.rfind(kTypeParameter);
    // Walks back through earlier matches until one stands right after "&". A match at position 0
    // has no "&" before it and ends the search. In "a&type=s.io&b=xtype=1" the last match follows
    // "x", so it is refused and "type=s.io" is taken.
    while (typeAt != std::string_view::npos && (typeAt == 0 || rest[typeAt - 1] != '&')) {
        typeAt = typeAt == 0 ? std::string_view::npos : rest.rfind(kTypeParameter, typeAt - 1);
    }
    std::string_view target = rest;
    if (typeAt != std::string_view::npos) {
        // typeAt is at least 1 and follows "&", so typeAt - 1 drops that "&" from the target.
        target = rest.substr(0, typeAt - 1);
        std::string_view type = rest.substr(typeAt + kTypeParameter.size());
        // A domain holds no "&": anything after one is another parameter (a cache breaker).
        type = type.substr(0, type.find('&'));
        out.hasType = true;
        // Decoded only when a "%" is present; a plain domain is copied as is.
        out.type = type.find('%') == std::string_view::npos ? std::string(type) : PercentDecode(type);
    }
    if (StartsWithLetters(target, "http%3A%2F%2F") || StartsWithLetters(target, "https%3A%2F%2F")) {
        out.target = PercentDecode(target);
    } else {
        out.target = std::string(target);
    }
    return out;
}

TargetProblem CheckTarget(std::string_view target)
{
    if (target.size() > kMaxTargetBytes) return TargetProblem::TooLong;
    for (char c : target) {
        if (IsBadByte(static_cast<unsigned char>(c))) return TargetProblem::BadCharacter;
    }
    std::size_t schemeEnd;
    if (StartsWithLetters(target, "http://")) {
        schemeEnd = 7;
    } else if (StartsWithLetters(target, "https://")) {
        schemeEnd = 8;
    } else {
        return TargetProblem::NotHttp;
    }
    std::string_view authority = target.substr(schemeEnd);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (authority.find('@') != std::string_view::npos) return TargetProblem::UserInfo;
    if (authority.empty() || authority.front() == ':') return TargetProblem::NotHttp;
    return TargetProblem::None;
}

std::string_view ProblemText(TargetProblem problem)
{
    switch (problem) {
    case TargetProblem::None: return "ok";
    case TargetProblem::NotHttp: return "the url must be an http:// or https:// address with a host";
    case TargetProblem::TooLong: return "the url is longer than 4096 bytes";
    case TargetProblem::BadCharacter: return "the url holds a space or a control character";
    case TargetProblem::UserInfo: return "the url must not hold a user name or password";
    }
    // Reached only for a value outside the enumerators, which the switch has no case for.
    return "bad url";
}

std::string LocationFor(std::string_view target)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (char c : target) {
        auto b = static_cast<unsigned char>(c);
        // High bytes and the bytes IsBadByte names become %XX with upper-case hex, so é (C3 A9)
        // becomes "%C3%A9". Printable ASCII, "%" included, is copied, so existing escapes stay as
        // they are.
        if (b >= 0x80 || IsBadByte(b)) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// The code point of the UTF-8 sequence at text[i] and its length; length 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF too).
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text, std::size_t i)
{
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {b, 1};
    // The lead byte decides the length: F0..FF give four, E0..EF three, C2..DF two. Continuation
    // bytes 80..BF, and C0 and C1, which could only start an overlong two-byte form, give 0.
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    // Lead bytes above F4 would start values beyond U+10FFFF. A sequence cut off by the end of the
    // text is refused too.
    if (length == 0 || b > 0xF4 || i + length > text.size()) return {0, 0};
    // The lead byte keeps its low 7 - length bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 this is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return {0, 0};
        cp = cp << 6 | (c & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast holds the smallest value each length may encode. E0 80 80 decodes to 0, below 0x800,
    // and is refused as overlong.
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

bool IsInvisible(char32_t cp)
{
    // A fixed list of code points, tested as single values and closed ranges. DisplayTarget
    // escapes every code point this returns true for.
    return cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 ||
        cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3164 ||
        (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
        (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

}  // namespace

std::string DisplayTarget(std::string_view target)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size();) {
        auto [cp, length] = DecodeUtf8(target, i);
        // One malformed sequence anywhere sends the whole target, including the part already
        // copied, through LocationFor instead. The two forms are never mixed.
        if (length == 0) return LocationFor(target);
        if (IsInvisible(cp)) {
            // Each byte of the sequence is escaped, so U+200B (E2 80 8B) shows as "%E2%80%8B".
            for (std::size_t k = 0; k < length; ++k) {
                auto b = static_cast<unsigned char>(target[i + k]);
                out.push_back('%');
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 15]);
            }
        } else {
            out.append(target.substr(i, length));
        }
        i += length;
    }
    return out;
}

bool IsDomainName(std::string_view text)
{
    // The 253-byte bound covers the whole text, port included.
    if (text.empty() || text.size() > 253) return false;
    std::string_view host = text;
    std::string_view port;
    if (text.front() == '[') {
        std::size_t close = text.find(']');
        // No closing bracket, or "[]" with nothing inside, is refused. Inside, only hex digits,
        // ":" and "." are checked for, not the address's structure.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : text.substr(1, close - 1)) {
            if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return false;
        }
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            // After "]" only ":port" may follow; "[::1]:" with an empty port is refused.
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
        // The bracketed part is already checked, so host is cleared and only the port check below
        // applies.
        host = {};
    } else {
        // The first ":" splits host from port: "a.io:80" gives "a.io" and "80". A second ":" lands
        // in the port and fails the digit check.
        std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || host.front() == '.' || host.front() == '-') return false;
        for (char c : host) {
            bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!ok) return false;
        }
    }
    // At most five digits keeps value below 100000, so the unsigned arithmetic cannot overflow.
    // "08080" has five digits and is read as 8080.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // No port is accepted; a given port must be 1..65535, so ":0" is refused.
    return port.empty() || (value >= 1 && value <= 65535);
}

std::string EncodeCode(std::uint64_t number)
{
    // Eleven base-62 digits hold any 64-bit value, since 62^11 exceeds 2^64. Digits come out
    // lowest first and are copied back reversed: 62 gives "10", and 3843 gives "zz".
    std::array<char, 11> digits{};
    std::size_t n = 0;
    // The do-while makes 0 encode as "0", which DecodeCode refuses, so only numbers 1 and up
    // round-trip.
    do {
        digits[n++] = kAlphabet[number % 62];
        number /= 62;
    } while (number != 0);
    std::string out;
    out.reserve(n);
    while (n > 0) out.push_back(digits[--n]);
    return out;
}

std::optional<std::uint64_t> DecodeCode(std::string_view code)
{
    // Refusing a leading "0" gives each number exactly one code. Eleven characters is the longest
    // EncodeCode produces.
    if (code.empty() || code.size() > 11 || code.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : code) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 36;
        else
            return std::nullopt;
        // value * 62 + digit passes UINT64_MAX exactly when value exceeds (UINT64_MAX - digit) /
        // 62, so this test runs before the multiply.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / 62) return std::nullopt;
        value = value * 62 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::string JsonEscape(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7f) {
                out += "\\u00";
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Tab, line feed and carriage return are kept. Any other control byte, and DEL,
            // becomes the three UTF-8 bytes of U+FFFD.
            if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7f) {
                out += "\xEF\xBF\xBD";
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::uint64_t TextHash(std::string_view text, std::uint64_t seed)
{
    // Each byte is XORed in, then the hash is multiplied by the 64-bit FNV prime, wrapping modulo
    // 2^64. Empty text returns the seed unchanged.
    std::uint64_t h = seed;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace zv::shortlink
