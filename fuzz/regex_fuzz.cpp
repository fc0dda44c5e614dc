// SPDX-License-Identifier: MIT
// The regular-expression object: any pattern over any subject, with any settings.
//
// Every search ends; a rejected pattern leaves only 0 and empty texts; a search that is not global
// finds at most one match; numbers outside the matches give the empty text and -1. Over a subject
// that converts exactly (every character to one unit and back), each match lies at its position,
// the matches come left to right without overlapping, a group is found at or after the start of
// its match, replacing every match by itself gives the subject back and replacing by nothing
// removes exactly the matched bytes.
//
// Patterns are kept to 48 bytes and subjects to 200: the engine's step, depth and heap limits
// bound each single match attempt, but a global search makes one attempt per start position.
#include <string>

#include "fuzz_check.h"
#include "regex/regexp.h"
#include "text/codepage.h"

namespace {

using zv::RegExpObject;
using zv::Text;
using zvfuzz::WellFormed;

constexpr std::size_t kMostPatternBytes = 48;
constexpr std::size_t kMostSubjectBytes = 200;

// Each character of the Text (a byte of 0x80 or above with the byte after it, or a single byte)
// is one unit in UTF-16 that converts back to the character's own bytes.
bool ConvertsExactly(const Text& t)
{
    const std::string_view s = t.View();
    for (std::size_t i = 0; i < s.size(); i += zvfuzz::CharLen(s, i)) {
        const std::string_view c = s.substr(i, zvfuzz::CharLen(s, i));
        const std::u16string wide = zv::nls::ToWide(zv::nls::kAnsiCodePage, c);
        if (wide.size() != 1 || zv::nls::FromWide(zv::nls::kAnsiCodePage, wide) != c) return false;
    }
    return true;
}

void CheckNoSearch(const RegExpObject& re)
{
    ZV_CHECK_EQ(re.MatchCount(), 0);
    ZV_CHECK_EQ(re.SubMatchCount(), 0);
    int32_t pos = 0;
    ZV_CHECK(re.MatchText(1, &pos).Empty() && pos == -1);
    ZV_CHECK(re.SubMatchText(1, 1, &pos).Empty() && pos == -1);
    ZV_CHECK(re.Replace("x").Empty());
}

void CheckSearch(const RegExpObject& re, const Text& subject, bool global, const Text& replacement)
{
    const std::string_view s = subject.View();
    const int32_t n = re.MatchCount();
    ZV_CHECK(n >= 0 && n <= static_cast<int32_t>(s.size()) + 1);
    if (!global) ZV_CHECK(n <= 1);
    int32_t pos = 0;
    ZV_CHECK(re.MatchText(0, &pos).Empty() && pos == -1);
    ZV_CHECK(re.MatchText(n + 1, &pos).Empty() && pos == -1);
    const int32_t groups = re.SubMatchCount();
    ZV_CHECK(groups >= 0 && (n > 0 || groups == 0));
    ZV_CHECK(re.SubMatchText(1, 0, &pos).Empty() && pos == -1);
    ZV_CHECK(re.SubMatchText(1, groups + 1, &pos).Empty() && pos == -1);

    const bool exact = ConvertsExactly(subject);
    std::size_t matchedBytes = 0;
    int64_t lastEnd = 0;
    for (int32_t i = 1; i <= n; ++i) {
        const Text m = re.MatchText(i, &pos);
        ZV_CHECK(WellFormed(m));
        ZV_CHECK(pos >= 0 && pos <= static_cast<int32_t>(s.size()));
        if (exact) {
            ZV_CHECK(static_cast<std::size_t>(pos) + m.View().size() <= s.size());
            ZV_CHECK_EQ(s.substr(static_cast<std::size_t>(pos), m.View().size()), m.View());
            ZV_CHECK(pos >= lastEnd);
            lastEnd = pos + static_cast<int64_t>(m.View().size());
            matchedBytes += m.View().size();
        }
        for (int32_t j = 1; j <= groups && j <= 12; ++j) {
            int32_t groupPos = 0;
            const Text g = re.SubMatchText(i, j, &groupPos);
            ZV_CHECK(WellFormed(g));
            ZV_CHECK(groupPos >= -1 && groupPos <= static_cast<int32_t>(s.size()));
            if (exact && groupPos != -1) {
                ZV_CHECK(groupPos >= pos);
                ZV_CHECK_EQ(s.substr(static_cast<std::size_t>(groupPos), g.View().size()), g.View());
            }
        }
    }
    ZV_CHECK(WellFormed(re.Replace(replacement)));
    if (exact) {
        ZV_CHECK_EQ(re.Replace("$&"), subject);
        ZV_CHECK_EQ(static_cast<std::size_t>(zv::TextLength(re.Replace(Text()))), s.size() - matchedBytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const Text pattern(in.ConsumeRandomLengthString(kMostPatternBytes));
    const Text subject(in.ConsumeRandomLengthString(kMostSubjectBytes));
    const Text replacement(in.ConsumeRandomLengthString(16));
    const std::optional<bool> caseSensitive = zvfuzz::Maybe(in, in.ConsumeBool());
    const std::optional<bool> multiLine = zvfuzz::Maybe(in, in.ConsumeBool());
    const std::optional<bool> global = zvfuzz::Maybe(in, in.ConsumeBool());

    RegExpObject re;
    ZV_CHECK(re.GetPattern().Empty());
    CheckNoSearch(re);
    const bool ran = re.Create(pattern, subject, caseSensitive, multiLine, global);
    if (ConvertsExactly(pattern)) ZV_CHECK_EQ(re.GetPattern(), pattern);
    if (ran)
        CheckSearch(re, subject, global.value_or(true), replacement);
    else
        CheckNoSearch(re);

    // A second search on the same object replaces the first.
    const bool again = re.Create("[0-9]", subject);
    ZV_CHECK(again);
    ZV_CHECK_EQ(re.MatchCount(), static_cast<int32_t>(zvfuzz::AnsiDigits(subject.View()).size()));
    return 0;
}
