// The regular-expression object on Linux: PCRE2 with 16-bit code units over the subject in
// UTF-16, standing in for the VBScript.RegExp component.
//
// The component's pattern syntax is translated into PCRE2's before compiling (see
// TranslatePattern). PCRE2 runs without UTF mode: every code unit is a character, case folding
// covers A-Z only, and \d \w \b are ASCII, as in the component. Global search follows the
// component: after an empty match the next search starts one unit further on.
//
// Limits, so that no pattern and subject can make a search run away or exhaust memory: PCRE2's
// match limit (backtracking steps) 10,000,000, depth limit 1,000,000 and heap limit 64 MiB. A
// search that exceeds a limit ends there: the matches found before it stand, and the search
// counts as run.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "regex/regexp.h"
#include "regex/regexp_common.h"

namespace zv {

namespace {

using regexp_detail::Narrow;
using regexp_detail::Widen;
using regexp_detail::WidenSubject;
using regexp_detail::WideSubject;

constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

// What the component counts as white space (\s) and as line breaks (for . and the anchors).
constexpr char16_t kSpaceMembers[] =
    u"\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
// The complement of kSpaceMembers over all code units, for \S inside a class, where [^...] cannot
// stand.
constexpr char16_t kNonSpaceMembers[] =
    u"\\x00-\\x08\\x0e-\\x1f\\x21-\\x84\\x86-\\x9f\\xa1-\\u167f\\u1681-\\u1fff\\u200b-\\u2027"
    u"\\u202a-\\u202e\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\uffff";
constexpr char16_t kLineBreakMembers[] = u"\\n\\r\\u2028\\u2029";

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsOctal(char16_t c) { return c >= u'0' && c <= u'7'; }
bool IsClassEscape(char16_t c)
{
    return c == u'd' || c == u'D' || c == u'w' || c == u'W' || c == u's' || c == u'S';
}

// The number of capturing groups, for telling back references from octal escapes.
uint32_t CountGroups(std::u16string_view p)
{
    uint32_t n = 0;
    bool inClass = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char16_t c = p[i];
        if (c == u'\\') {
            ++i;
        } else if (inClass) {
            if (c == u']') inClass = false;
        } else if (c == u'[') {
            inClass = true;
            std::size_t k = i + 1;
            if (k < p.size() && p[k] == u'^') ++k;
            if (k < p.size() && p[k] == u']') {  // [] and [^] are complete classes
                inClass = false;
                i = k;
            }
        } else if (c == u'(') {
            const std::u16string_view rest = p.substr(i + 1);
            if (rest.empty() || rest[0] != u'?') {
                if (rest.empty() || rest[0] != u'*') ++n;
            } else if (rest.size() > 2 && (rest[1] == u'P' || rest[1] == u'\'' ||
                                           (rest[1] == u'<' && rest[2] != u'=' && rest[2] != u'!'))) {
                ++n;  // a named group
            }
        }
    }
    return n;
}

// A legacy octal escape: up to three octal digits with a value of at most 0377.
void AppendOctal(std::u16string_view p, std::size_t& i, std::u16string& out)
{
    unsigned value = 0;
    std::size_t k = i;
    while (k < p.size() && k - i < 3 && IsOctal(p[k]) && value * 8 + (p[k] - u'0') <= 0377) {
        value = value * 8 + (p[k] - u'0');
        ++k;
    }
    i = k;
    static const char16_t hex[] = u"0123456789abcdef";
    out += u"\\x";
    out += hex[value >> 4];
    out += hex[value & 15];
}

// The component's pattern syntax in PCRE2's. What differs:
// - . matches anything but a line break (\n, \r, U+2028, U+2029);
// - in multi-line mode ^ and $ match at line breaks of these four kinds, else only at the ends;
// - \s also covers the Unicode spaces (the ideographic space U+3000 among them);
// - \v is the vertical tab; an escaped letter without a meaning is the letter itself (\z, \Q ...);
//   \c before anything but a letter is a backslash and a c;
// - \N with N above the number of groups, and \0, are octal escapes (\8 and \9 the digits);
// - inside a class, [ is a plain character, \B the letter, and a hyphen next to a class escape
//   a plain hyphen.
// \uXXXX, \xXX, [] and [^] and unset back references are set through compile options.
std::u16string TranslatePattern(std::u16string_view p, bool multiLine)
{
    const uint32_t groups = CountGroups(p);
    const std::u16string lineBreak = kLineBreakMembers;
    std::u16string out;
    out.reserve(p.size() * 2);
    bool inClass = false;
    std::size_t i = 0;
    while (i < p.size()) {
        const char16_t c = p[i];
        if (c == u'\\') {
            if (i + 1 == p.size()) {  // a trailing backslash: let the engine reject it
                out += c;
                ++i;
                continue;
            }
            const char16_t d = p[i + 1];
            if (IsDigit(d)) {
                std::size_t k = i + 1;
                uint64_t n = 0;
                while (k < p.size() && IsDigit(p[k])) {
                    n = std::min<uint64_t>(n * 10 + (p[k] - u'0'), 1'000'000);
                    ++k;
                }
                if (!inClass && d != u'0' && n <= groups) {
                    out += u"\\g{";
                    for (char digit : std::to_string(n)) out += static_cast<char16_t>(digit);
                    out += u'}';
                    i = k;
                } else if (IsOctal(d)) {
                    i += 1;
                    AppendOctal(p, i, out);
                } else {
                    out += d;  // \8, \9
                    i += 2;
                }
                continue;
            }
            i += 2;
            if (!IsAsciiLetter(d)) {
                out += c;
                out += d;
                continue;
            }
            switch (d) {
            case u's':
                out += inClass ? std::u16string(kSpaceMembers) : u"[" + std::u16string(kSpaceMembers) + u"]";
                break;
            case u'S':
                out += inClass ? std::u16string(kNonSpaceMembers) : u"[^" + std::u16string(kSpaceMembers) + u"]";
                break;
            case u'd': case u'D': case u'w': case u'W':
            case u'f': case u'n': case u'r': case u't': case u'x': case u'u':
                out += c;
                out += d;
                break;
            case u'b':
                out += u"\\b";  // a word boundary, or a backspace inside a class
                break;
            case u'B':
                out += inClass ? u"B" : u"\\B";
                break;
            case u'v':
                out += u"\\x0b";
                break;
            case u'c':
                if (i < p.size() && IsAsciiLetter(p[i])) {
                    out += u"\\c";
                    out += p[i++];
                } else {
                    out += u"\\\\c";
                }
                break;
            default:
                out += d;
                break;
            }
            if (inClass && IsClassEscape(d) && i < p.size() && p[i] == u'-') {
                out += u"\\-";  // [\d-z]: the hyphen is a plain character
                ++i;
            }
            continue;
        }
        if (inClass) {
            if (c == u']') {
                inClass = false;
            } else if (c == u'[') {
                out += u"\\[";
                ++i;
                continue;
            } else if (c == u'-' && i + 2 < p.size() && p[i + 1] == u'\\' &&
                       IsClassEscape(p[i + 2])) {
                out += u"\\-";  // [a-\d]: the hyphen is a plain character
                ++i;
                continue;
            }
            out += c;
            ++i;
            continue;
        }
        switch (c) {
        case u'[': {
            out += c;
            ++i;
            inClass = true;
            if (i < p.size() && p[i] == u'^') out += p[i++];
            if (i < p.size() && p[i] == u']') {  // the empty class [] or the full class [^]
                out += p[i++];
                inClass = false;
            }
            continue;
        }
        case u'.':
            out += u"[^" + lineBreak + u"]";
            break;
        case u'^':
            out += multiLine ? u"(?<![^" + lineBreak + u"])" : u"^";
            break;
        case u'$':
            out += multiLine ? u"(?![^" + lineBreak + u"])" : u"$";
            break;
        default:
            out += c;
            break;
        }
        ++i;
    }
    return out;
}

// Frees PCRE2 objects on every way out.
struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct CompileContextFree {
    void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

struct RegExpObject::Impl {
    bool hasPattern = false;  // a Create has set the pattern
    Text pattern;             // as the engine holds it: through UTF-16 and back
    Text subject;
    WideSubject wide;
    std::unique_ptr<pcre2_code, CodeFree> code;  // empty when the pattern was rejected
    uint32_t groups = 0;
    // For each match, (groups + 1) pairs of start and end code units; kUnset for a group that
    // took no part.
    std::vector<uint32_t> spans;
    std::size_t matchCount = 0;

    bool Searched() const { return code != nullptr; }
    // The span pair k of match m (0-based).
    const uint32_t* Span(std::size_t m, uint32_t k) const
    {
        return spans.data() + (m * (groups + 1) + k) * 2;
    }
    // The text of the code units [begin, end) of the subject.
    Text TextOf(uint32_t begin, uint32_t end) const
    {
        if (end <= begin) return Text();
        if (wide.exact) {  // the subject's own bytes, without converting back
            const int32_t from = wide.ByteOffset(begin);
            return Text(subject.View().substr(from, wide.ByteOffset(end) - from));
        }
        return Narrow(std::u16string_view(wide.units).substr(begin, end - begin));
    }
    // The 0-based match index of a 1-based number, or -1 when there is no such match.
    int64_t MatchIndex(int32_t i) const
    {
        if (i < 1 || static_cast<std::size_t>(i) > matchCount) return -1;
        return i - 1;
    }
    void Search(bool global);
};

void RegExpObject::Impl::Search(bool global)
{
    std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!context || !data) return;
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);

    const PCRE2_SPTR16 units = reinterpret_cast<PCRE2_SPTR16>(wide.units.data());
    const PCRE2_SIZE length = wide.units.size();
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    PCRE2_SIZE start = 0;
    while (start <= length) {
        const int rc = pcre2_match(code.get(), units, length, start, 0, data.get(), context.get());
        if (rc < 0) break;  // no further match, or a limit was reached
        for (uint32_t k = 0; k <= groups; ++k) {
            const bool set = static_cast<int>(k) < rc && ovector[2 * k] != PCRE2_UNSET;
            spans.push_back(set ? static_cast<uint32_t>(ovector[2 * k]) : kUnset);
            spans.push_back(set ? static_cast<uint32_t>(ovector[2 * k + 1]) : kUnset);
        }
        ++matchCount;
        if (!global) break;
        start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
    }
}

RegExpObject::RegExpObject() : impl_(std::make_unique<Impl>()) {}

RegExpObject::~RegExpObject() = default;

bool RegExpObject::Create(const Text& pattern, const Text& subject, std::optional<bool> caseSensitive,
                          std::optional<bool> multiLine, std::optional<bool> global)
{
    auto next = std::make_unique<Impl>();
    const std::u16string widePattern = Widen(pattern);
    next->hasPattern = true;
    next->pattern = Narrow(widePattern);
    next->subject = subject;
    next->wide = WidenSubject(subject);

    std::unique_ptr<pcre2_compile_context, CompileContextFree> context(
        pcre2_compile_context_create(nullptr));
    if (context) {
        pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
        uint32_t options = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                           PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP |
                           PCRE2_NEVER_BACKSLASH_C;
        if (!caseSensitive.value_or(false)) options |= PCRE2_CASELESS;
        const std::u16string translated = TranslatePattern(widePattern, multiLine.value_or(true));
        int error = 0;
        PCRE2_SIZE errorOffset = 0;
        next->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR16>(translated.data()),
                                       translated.size(), options, &error, &errorOffset,
                                       context.get()));
    }
    if (next->code) {
        uint32_t groups = 0;
        pcre2_pattern_info(next->code.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
        next->groups = groups;
        next->Search(global.value_or(true));
    }
    impl_ = std::move(next);
    return impl_->Searched();
}

Text RegExpObject::GetPattern() const
{
    return impl_->hasPattern ? impl_->pattern : Text();
}

Text RegExpObject::Replace(const Text& replacement) const
{
    const Impl& d = *impl_;
    if (!d.Searched()) return Text();
    const std::u16string r = Widen(replacement);
    const std::u16string_view all(d.wide.units);
    std::u16string out;
    out.reserve(all.size());
    uint32_t last = 0;
    for (std::size_t m = 0; m < d.matchCount; ++m) {
        const uint32_t* whole = d.Span(m, 0);
        out.append(all.substr(last, whole[0] - last));
        for (std::size_t k = 0; k < r.size();) {
            if (r[k] != u'$' || k + 1 == r.size()) {
                out += r[k++];
                continue;
            }
            const char16_t c = r[k + 1];
            uint32_t group = 0;
            std::size_t used = 0;
            if (IsDigit(c)) {
                const uint32_t one = c - u'0';
                if (k + 2 < r.size() && IsDigit(r[k + 2])) {
                    const uint32_t two = one * 10 + (r[k + 2] - u'0');
                    if (two >= 1 && two <= d.groups) {
                        group = two;
                        used = 3;
                    }
                }
                if (used == 0 && one >= 1 && one <= d.groups) {
                    group = one;
                    used = 2;
                }
            }
            if (used != 0) {
                const uint32_t* g = d.Span(m, group);
                if (g[0] != kUnset) out.append(all.substr(g[0], g[1] - g[0]));
            } else if (c == u'$') {
                out += u'$';
                used = 2;
            } else if (c == u'&') {
                out.append(all.substr(whole[0], whole[1] - whole[0]));
                used = 2;
            } else if (c == u'`') {
                out.append(all.substr(0, whole[0]));
                used = 2;
            } else if (c == u'\'') {
                out.append(all.substr(whole[1]));
                used = 2;
            } else {
                out += u'$';
                used = 1;
            }
            k += used;
        }
        last = whole[1];
    }
    out.append(all.substr(last));
    return Narrow(out);
}

int32_t RegExpObject::MatchCount() const
{
    return static_cast<int32_t>(impl_->matchCount);
}

Text RegExpObject::MatchText(int32_t i, int32_t* position) const
{
    const Impl& d = *impl_;
    if (position) *position = -1;
    const int64_t m = d.MatchIndex(i);
    if (m < 0) return Text();
    const uint32_t* whole = d.Span(static_cast<std::size_t>(m), 0);
    if (position) *position = d.wide.ByteOffset(whole[0]);
    return d.TextOf(whole[0], whole[1]);
}

Text RegExpObject::SubMatchText(int32_t i, int32_t j, int32_t* position) const
{
    const Impl& d = *impl_;
    if (position) *position = -1;
    const int64_t m = d.MatchIndex(i);
    if (m < 0 || j < 1 || static_cast<uint32_t>(j) > d.groups) return Text();
    const uint32_t* g = d.Span(static_cast<std::size_t>(m), static_cast<uint32_t>(j));
    const Text text = g[0] == kUnset ? Text() : d.TextOf(g[0], g[1]);
    if (position) {
        const int32_t matchOffset = d.wide.ByteOffset(d.Span(static_cast<std::size_t>(m), 0)[0]);
        *position = regexp_detail::GroupPosition(d.subject, matchOffset, text);
    }
    return text;
}

int32_t RegExpObject::SubMatchCount() const
{
    return impl_->matchCount > 0 ? static_cast<int32_t>(impl_->groups) : 0;
}

}  // namespace zv
