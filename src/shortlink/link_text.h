// SPDX-License-Identifier: MIT
// The text work of the short-link service, free of HTTP and storage: cutting the target and the
// domain out of a raw query, checking a target, codes in base 62, and escaping for JSON, HTML and
// the Location header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::shortlink {

// Longest target accepted, in bytes.
inline constexpr std::size_t kMaxTargetBytes = 4096;

// What a creation request asks for. The desktop program sends its target unescaped, so the
// target may itself hold "?", "&" and "=": it is everything between the first "url=" that
// starts a parameter and the last "&type=" after it.
struct ShortenQuery {
    std::string target;
    bool hasType = false;  // false: no "&type=" after the target
    std::string type;  // the domain asked for, possibly empty
};

// Parses the query of a creation request (the part of the raw request target after the first
// "?", without it). No "url=" parameter at all gives nullopt. A target or type written fully
// percent-encoded ("http%3A%2F%2F...", as a browser form sends it) is decoded once; anything
// else is taken byte for byte.
std::optional<ShortenQuery> ParseShortenQuery(std::string_view query);

enum class TargetProblem {
    None,
    NotHttp,  // not an http:// or https:// address with a host
    TooLong,  // more than kMaxTargetBytes
    BadCharacter,  // a control character or a space
    UserInfo,  // a user name or password ("@" in the authority), which can make a link read as another host
};

TargetProblem CheckTarget(std::string_view target);

// A short text for the refusal of a target with the given problem.
std::string_view ProblemText(TargetProblem problem);

// The value of a Location header for a checked target: bytes 0x80 and above are
// percent-encoded, everything else is kept.
std::string LocationFor(std::string_view target);

// A checked target as a page shows it, so that what is read is what is followed: a target
// that is not UTF-8 as LocationFor writes it; otherwise the target with every invisible or
// direction-changing character (bidirectional controls, zero-width characters and joiners, the
// soft hyphen, the byte order mark, other format characters, line and paragraph separators)
// percent-encoded as in the address. Still to be HTML-escaped.
std::string DisplayTarget(std::string_view target);

// Whether text can be a served domain: a host name or IPv4 address, or a bracketed IPv6
// address, with an optional ":port"; nothing that needs escaping in JSON, HTML or a URL.
bool IsDomainName(std::string_view text);

// ASCII case-insensitive equality.
bool SameLetters(std::string_view a, std::string_view b);

// The code of a link number (1 and up), in base 62 over 0-9, A-Z, a-z, without leading zeros.
std::string EncodeCode(std::uint64_t number);

// The number of a code; nullopt for anything EncodeCode does not produce (empty, a leading
// "0", a character outside the alphabet, overflow).
std::optional<std::uint64_t> DecodeCode(std::string_view code);

// text as the inside of a JSON string: quote, backslash and control characters escaped;
// "/" and bytes 0x80 and above are kept.
std::string JsonEscape(std::string_view text);

// text for HTML content or a quoted attribute value: & < > " ' escaped; control characters
// other than tab, line feed and carriage return become U+FFFD.
std::string HtmlEscape(std::string_view text);

// 64-bit FNV-1a of the bytes; used to index targets, never as a code.
std::uint64_t TextHash(std::string_view text, std::uint64_t seed = 0xcbf29ce484222325ULL);

}  // namespace zv::shortlink
