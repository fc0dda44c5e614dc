// SPDX-License-Identifier: MIT
// The regular-expression object on Linux: PCRE2 with 16-bit code units over the subject in
// UTF-16, standing in for the VBScript.RegExp component.
//
// The component's pattern syntax is translated into PCRE2's before compiling (pattern_pcre2.h).
// PCRE2 runs without UTF mode: every code unit is a character, case folding covers A-Z only, and
// \d \w \b are ASCII, as in the component. Global search follows the component: after an empty
// match the next search starts one unit further on.
//
// Bounds, so that no pattern and subject can make a search run away or exhaust memory, while
// every search that the component itself finishes in a few seconds runs. One search (all the
// PCRE2 calls of a global search together) has one budget of work, counted in a callout before
// every item of the pattern: each callout costs 1, plus the distance the position moved since the
// last one (a repeat that scans far pays for the scan), plus an eighth of the number of groups
// (PCRE2 copies the captures of a frame at each backtracking point), and the first callout at
// each start position costs one more per group. The budget is kWorkFloor, whatever the subject's
// length, plus kWorkPerUnit for each code unit of the subject. kWorkFloor is about what the
// component does in three seconds: ^(\w+\s?)*$ over "word " seven times and "!" costs 66 million
// and takes the component 0.7 s. This engine takes about as long for that search (0.6 s of
// processor time), and a search that runs away ends after at most about ten times as long
// (exponential backtracking through alternatives, the costliest work known per unit:
// bench/regex_bench.cpp). PCRE2's own match limit on each call is what is left of the budget;
// its depth and heap limits stay (1,000,000 and 64 MiB). The captures kept are bounded linearly
// in the subject (kSpanBase + kSpansPerUnit per code unit pairs of offsets over all matches); the
// text Replace builds by the memory it takes (see ReplaceLimitUnits). A search that reaches any
// bound, or that PCRE2 ends with an error, fails as a whole, whether it is global or not: as a
// rejected pattern, it gives no matches and Create returns false.
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "regex/pattern_pcre2.h"
#include "regex/regexp.h"
#include "regex/regexp_common.h"

namespace zv {

namespace {

using regexp_detail::Narrow;
using regexp_detail::TranslatePattern;
using regexp_detail::Translation;
using regexp_detail::Widen;
using regexp_detail::WidenSubject;
using regexp_detail::WideSubject;

constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr uint64_t kWorkFloor = 300'000'000;
constexpr uint64_t kWorkPerUnit = 64;
constexpr uint64_t kSpanBase = 1u << 22;
constexpr uint64_t kSpansPerUnit = 4;
// At its peak Replace holds the result in UTF-16 and in the ANSI code page: at most four bytes a
// code unit. It may take up to a quarter of the machine's memory so, and never more than
// kReplaceMostBytes, which also keeps the result within the 32-bit lengths of a Text.
constexpr uint64_t kReplaceBytesPerUnit = 4;
constexpr uint64_t kReplaceMostBytes = uint64_t{2} << 30;

// The most code units that the result of Replace may have.
uint64_t ReplaceLimitUnits()
{
    static const uint64_t limit = [] {
        uint64_t bytes = kReplaceMostBytes;
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            bytes = std::min(bytes, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4);
        return bytes / kReplaceBytesPerUnit;
    }();
    return limit;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Whether PCRE2 group n holds a value of the current iterations of the repetitions around it,
// with top one more than the highest group that may be set. As the component does, a group
// inside a repeated group loses its value at the start of each iteration; PCRE2 keeps the value
// of an earlier iteration.
bool IsCurrent(const Translation& t, uint32_t n, uint32_t top, const PCRE2_SIZE* ovector)
{
    const auto set = [&](uint32_t g) { return g < top && ovector[2 * g] != PCRE2_UNSET; };
    if (!set(n)) return false;
    PCRE2_SIZE floor = 0;
    if (n < t.iterationsAround.size()) {
        for (uint32_t loop : t.iterationsAround[n]) {
            if (!set(loop) || ovector[2 * loop] < floor) return false;
            floor = ovector[2 * loop];
        }
    }
    return ovector[2 * n] >= floor;
}

// The index of the last copy of one of the pattern's groups whose value is current; -1 for none.
int32_t CurrentCopy(const Translation& t, uint32_t group, uint32_t top, const PCRE2_SIZE* ovector)
{
    const std::vector<uint32_t>& copies = t.groupCopies[group];
    for (std::size_t c = copies.size(); c-- > 0;)
        if (IsCurrent(t, copies[c], top, ovector)) return static_cast<int32_t>(c);
    return -1;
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

// The work budget of one search and what the callouts need to know.
struct Budget {
    uint64_t left = 0;
    uint64_t perCallout = 1;  // 1 + groups / 8
    uint64_t perStart = 1;  // groups + 1
    PCRE2_SIZE last = 0;  // the position of the last callout
    bool spent = false;
    const Translation* translation = nullptr;
};

bool IsSet(const pcre2_callout_block* b, uint32_t group)
{
    return group < b->capture_top && b->offset_vector[2 * group] != PCRE2_UNSET;
}

// 0 to go on, 1 to fail here (backtrack), PCRE2_ERROR_CALLOUT to end the search.
int OnCallout(pcre2_callout_block* b, void* data)
{
    Budget& budget = *static_cast<Budget*>(data);
    uint64_t cost = budget.perCallout;
    if (b->callout_flags & PCRE2_CALLOUT_STARTMATCH) {
        cost += budget.perStart;
        budget.last = b->start_match;
    }
    const PCRE2_SIZE at = b->current_position;
    cost += at > budget.last ? at - budget.last : budget.last - at;
    budget.last = at;
    if (cost > budget.left) {
        budget.left = 0;
        budget.spent = true;
        return PCRE2_ERROR_CALLOUT;
    }
    budget.left -= cost;
    if (b->callout_string == nullptr) return 0;  // an automatic callout: counting only

    const Translation& t = *budget.translation;
    const bool way = b->callout_string_length > 0 && b->callout_string[0] == u'r';
    std::size_t id = 0;
    for (PCRE2_SIZE k = way ? 1 : 0; k < b->callout_string_length && k < 10; ++k)
        id = id * 10 + (b->callout_string[k] - u'0');
    if (way) {  // one way of a back reference (see Translation::referenceWays)
        if (id >= t.referenceWays.size()) return 0;
        const auto [group, copy] = t.referenceWays[id];
        return CurrentCopy(t, group, b->capture_top, b->offset_vector) == copy ? 0 : 1;
    }
    // The end of an optional iteration of a repeated group: it fails when it is empty.
    if (id >= t.iterationStarts.size()) return 0;
    const uint32_t start = t.iterationStarts[id];
    return IsSet(b, start) && b->offset_vector[2 * start] == at ? 1 : 0;
}

}  // namespace

struct RegExpObject::Impl {
    bool hasPattern = false;  // a Create has set the pattern
    Text pattern;  // as the engine holds it: through UTF-16 and back
    Text subject;
    WideSubject wide;
    std::unique_ptr<pcre2_code, CodeFree> code;  // empty when the pattern was rejected
    Translation translation;
    bool searched = false;  // the search ran to its end
    uint32_t groups = 0;  // the pattern's own groups
    // For each match, (groups + 1) pairs of start and end code units; kUnset for a group that
    // took no part.
    std::vector<uint32_t> spans;
    std::size_t matchCount = 0;

    bool Searched() const { return searched; }
    // The span pair k of match m (0-based).
    const uint32_t* Span(std::size_t m, uint32_t k) const { return spans.data() + (m * (groups + 1) + k) * 2; }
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
    bool Search(bool global);
};

// Runs the search; false when it reached a bound or PCRE2 ended it with an error.
bool RegExpObject::Impl::Search(bool global)
{
    std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!context || !data) return false;
    uint32_t allGroups = 0;  // with those of the translation
    pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &allGroups);
    const PCRE2_SIZE length = wide.units.size();
    Budget budget;
    budget.left = kWorkFloor + kWorkPerUnit * (static_cast<uint64_t>(length) + 1);
    budget.perCallout = 1 + allGroups / 8;
    budget.perStart = static_cast<uint64_t>(allGroups) + 1;
    budget.translation = &translation;
    pcre2_set_callout(context.get(), OnCallout, &budget);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
    const uint64_t spanLimit = kSpanBase + kSpansPerUnit * (static_cast<uint64_t>(length) + 1);

    const PCRE2_SPTR16 units = reinterpret_cast<PCRE2_SPTR16>(wide.units.data());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    PCRE2_SIZE start = 0;
    while (start <= length) {
        pcre2_set_match_limit(
            context.get(),
            static_cast<uint32_t>(std::min<uint64_t>(budget.left, std::numeric_limits<uint32_t>::max())));
        const int rc = pcre2_match(code.get(), units, length, start, 0, data.get(), context.get());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0 || budget.spent) return false;  // a bound was reached
        if ((matchCount + 1) * (groups + 1) > spanLimit) return false;
        spans.push_back(static_cast<uint32_t>(ovector[0]));
        spans.push_back(static_cast<uint32_t>(ovector[1]));
        for (uint32_t k = 1; k <= groups; ++k) {
            // the last copy of the group that is set
            const int32_t c = CurrentCopy(translation, k, static_cast<uint32_t>(rc), ovector);
            const uint32_t n = c < 0 ? 0 : translation.groupCopies[k][static_cast<std::size_t>(c)];
            spans.push_back(n != 0 ? static_cast<uint32_t>(ovector[2 * n]) : kUnset);
            spans.push_back(n != 0 ? static_cast<uint32_t>(ovector[2 * n + 1]) : kUnset);
        }
        ++matchCount;
        if (!global) break;
        start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
    }
    return true;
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

    std::optional<Translation> translation = TranslatePattern(widePattern, multiLine.value_or(true));
    std::unique_ptr<pcre2_compile_context, CompileContextFree> context(pcre2_compile_context_create(nullptr));
    if (translation && context) {
        pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
        uint32_t options = regexp_detail::kTranslationOptions | PCRE2_AUTO_CALLOUT;
        if (!caseSensitive.value_or(false)) options |= PCRE2_CASELESS;
        int error = 0;
        PCRE2_SIZE errorOffset = 0;
        next->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR16>(translation->pattern.data()),
                                       translation->pattern.size(), options, &error, &errorOffset, context.get()));
        next->translation = std::move(*translation);
    }
    if (next->code) {
        next->groups = static_cast<uint32_t>(next->translation.groupCopies.size() - 1);
        next->searched = next->Search(global.value_or(true));
        if (!next->searched) {  // a failed search leaves nothing behind
            next->spans = {};
            next->matchCount = 0;
        }
    }
    impl_ = std::move(next);
    return impl_->Searched();
}

Text RegExpObject::GetPattern() const { return impl_->hasPattern ? impl_->pattern : Text(); }

// Hands the pieces of the replaced subject to sink in order: the text between the matches and,
// for each match, the expansion of the replacement r.
template <class Sink>
void ReplacePieces(const RegExpObject::Impl& d, std::u16string_view r, Sink&& sink)
{
    const std::u16string_view all(d.wide.units);
    uint32_t last = 0;
    for (std::size_t m = 0; m < d.matchCount; ++m) {
        const uint32_t* whole = d.Span(m, 0);
        sink(all.substr(last, whole[0] - last));
        std::size_t plain = 0;  // the start of the run of plain characters
        for (std::size_t k = 0; k < r.size();) {
            if (r[k] != u'$' || k + 1 == r.size()) {
                ++k;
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
            if (used == 0 && c != u'$' && c != u'&' && c != u'`' && c != u'\'') {
                ++k;  // a plain dollar
                continue;
            }
            sink(r.substr(plain, k - plain));
            if (used != 0) {
                const uint32_t* g = d.Span(m, group);
                if (g[0] != kUnset) sink(all.substr(g[0], g[1] - g[0]));
            } else {
                used = 2;
                if (c == u'$')
                    sink(u"$");
                else if (c == u'&')
                    sink(all.substr(whole[0], whole[1] - whole[0]));
                else if (c == u'`')
                    sink(all.substr(0, whole[0]));
                else
                    sink(all.substr(whole[1]));
            }
            k += used;
            plain = k;
        }
        sink(r.substr(plain));
        last = whole[1];
    }
    sink(all.substr(last));
}

Text RegExpObject::Replace(const Text& replacement) const
{
    const Impl& d = *impl_;
    if (!d.Searched()) return Text();
    const std::u16string r = Widen(replacement);
    // $` and $' copy the subject once per match: the length of the result is known before it is
    // built, and a result beyond the memory it may take is not built.
    uint64_t length = 0;
    ReplacePieces(d, r, [&](std::u16string_view piece) { length += piece.size(); });
    if (length > ReplaceLimitUnits()) return Text();
    std::u16string out;
    out.reserve(static_cast<std::size_t>(length));
    ReplacePieces(d, r, [&](std::u16string_view piece) { out += piece; });
    return Narrow(out);
}

int32_t RegExpObject::MatchCount() const { return static_cast<int32_t>(impl_->matchCount); }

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
    Text text = g[0] == kUnset ? Text() : d.TextOf(g[0], g[1]);
    if (position) {
        const int32_t matchOffset = d.wide.ByteOffset(d.Span(static_cast<std::size_t>(m), 0)[0]);
        *position = regexp_detail::GroupPosition(d.subject, matchOffset, text);
    }
    return text;
}

int32_t RegExpObject::SubMatchCount() const { return impl_->matchCount > 0 ? static_cast<int32_t>(impl_->groups) : 0; }

}  // namespace zv
