// The regular-expression object on Linux: PCRE2 with 16-bit code units over the subject in
// UTF-16, standing in for the VBScript.RegExp component.
//
// The component's pattern syntax is translated into PCRE2's before compiling (see
// TranslatePattern). PCRE2 runs without UTF mode: every code unit is a character, case folding
// covers A-Z only, and \d \w \b are ASCII, as in the component. Global search follows the
// component: after an empty match the next search starts one unit further on.
//
// Bounds, so that no pattern and subject can make a search run away or exhaust memory. One
// search (all the PCRE2 calls of a global search together) has one budget of work, counted in a
// callout before every item of the pattern: each callout costs 1, plus the distance the position
// moved since the last one (a repeat that scans far pays for the scan), plus an eighth of the
// number of groups (PCRE2 copies the captures of a frame at each backtracking point), and the
// first callout at each start position costs one more per group. The budget is kWorkBase plus
// kWorkPerUnit for each code unit of the subject, so a search costs at most a constant times the
// subject. The captures kept are bounded the same way (kSpanBase + kSpansPerUnit per code unit
// pairs of offsets over all matches), and so is the text Replace builds. PCRE2's own limits stay
// on each call (match limit per start position, depth, heap 64 MiB). A search that reaches any
// bound, or that PCRE2 ends with an error, fails as a whole, whether it is global or not: as a
// rejected pattern, it gives no matches and Create returns false.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <optional>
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
constexpr uint64_t kWorkBase = 10'000'000;
constexpr uint64_t kWorkPerUnit = 64;
constexpr uint64_t kSpanBase = 1u << 22;
constexpr uint64_t kSpansPerUnit = 4;
constexpr uint64_t kReplaceBase = 1u << 24;
constexpr uint64_t kReplacePerUnit = 64;

// What the component counts as white space (\s) and as line breaks (for . and the anchors).
constexpr char16_t kSpaceMembers[] = u"\\t-\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
// The complement of kSpaceMembers over all code units, for \S inside a class, where [^...] cannot
// stand.
constexpr char16_t kNonSpaceMembers[] =
    u"\\x00-\\x08\\x0e-\\x1f\\x21-\\x84\\x86-\\x9f\\xa1-\\u167f\\u1681-\\u1fff\\u200b-\\u2027"
    u"\\u202a-\\u202e\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\uffff";
constexpr char16_t kLineBreakMembers[] = u"\\n\\r\\u2028\\u2029";

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsOctal(char16_t c) { return c >= u'0' && c <= u'7'; }
bool IsClassEscape(char16_t c) { return c == u'd' || c == u'D' || c == u'w' || c == u'W' || c == u's' || c == u'S'; }

// The number of capturing groups: every "(" outside a class that is not followed by "?".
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
        } else if (c == u'(' && (i + 1 == p.size() || p[i + 1] != u'?')) {
            ++n;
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

// One piece of a pattern in the component's syntax, already in PCRE2's where it stands alone.
struct Piece {
    enum Kind { Atom, ZeroWidth, BackRef, Open, Close, Alt, Quantifier } kind;
    std::u16string text;  // Atom, ZeroWidth: the translation; Quantifier: as written
    uint32_t number = 0;  // BackRef: the group; Open: the group, 0 for one that does not capture
    uint32_t min = 0;  // Quantifier: the least number of iterations
    uint32_t max = 0;  // Quantifier: the most, kUnbounded for none
    bool lazy = false;  // Quantifier: followed by "?"
    bool lookahead = false;  // Open: (?= or (?!
};

constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// The escape at p[i] (a backslash that is not the last character), translated; i moves past
// it. Digits here are an octal escape or the digit itself (back references are taken before).
void AppendEscape(std::u16string_view p, std::size_t& i, bool inClass, std::u16string& out)
{
    const char16_t d = p[i + 1];
    if (IsDigit(d)) {
        if (IsOctal(d)) {
            i += 1;
            AppendOctal(p, i, out);
        } else {
            out += d;  // \8, \9
            i += 2;
        }
        return;
    }
    i += 2;
    if (!IsAsciiLetter(d)) {
        out += u'\\';
        out += d;
        return;
    }
    switch (d) {
    case u's': out += inClass ? std::u16string(kSpaceMembers) : u"[" + std::u16string(kSpaceMembers) + u"]"; break;
    case u'S': out += inClass ? std::u16string(kNonSpaceMembers) : u"[^" + std::u16string(kSpaceMembers) + u"]"; break;
    case u'd':
    case u'D':
    case u'w':
    case u'W':
    case u'f':
    case u'n':
    case u'r':
    case u't':
    case u'x':
    case u'u':
        out += u'\\';
        out += d;
        break;
    case u'b':
        out += u"\\b";  // a word boundary, or a backspace inside a class
        break;
    case u'B': out += inClass ? u"B" : u"\\B"; break;
    case u'v': out += u"\\x0b"; break;
    case u'c':
        if (i < p.size() && IsAsciiLetter(p[i])) {
            out += u"\\c";
            out += p[i++];
        } else {
            out += u"\\\\c";
        }
        break;
    default: out += d; break;
    }
    if (inClass && IsClassEscape(d) && i < p.size() && p[i] == u'-') {
        out += u"\\-";  // [\d-z]: the hyphen is a plain character
        ++i;
    }
}

// The class that opens at p[i], translated; i moves past it. Inside a class "[" ":" "." "=" are
// plain characters: escaped, PCRE2 reads none of [:alpha:] [.a.] [=a=] as its POSIX syntax.
void AppendClass(std::u16string_view p, std::size_t& i, std::u16string& out)
{
    out += u'[';
    ++i;
    if (i < p.size() && p[i] == u'^') out += p[i++];
    if (i < p.size() && p[i] == u']') {  // the empty class [] or the full class [^]
        out += p[i++];
        return;
    }
    while (i < p.size()) {
        const char16_t c = p[i];
        if (c == u'\\') {
            if (i + 1 == p.size()) {  // a trailing backslash: let the engine reject it
                out += c;
                ++i;
                continue;
            }
            AppendEscape(p, i, true, out);
            continue;
        }
        ++i;
        if (c == u']') {
            out += c;
            return;
        }
        // [a-\d]: the hyphen is a plain character there.
        const bool plainHyphen = c == u'-' && i + 1 < p.size() && p[i] == u'\\' && IsClassEscape(p[i + 1]);
        if (c == u'[' || c == u':' || c == u'.' || c == u'=' || plainHyphen) out += u'\\';
        out += c;
    }
}

// The quantifier at p[i], if there is one: its end (after a lazy "?") and its counts.
bool ReadQuantifier(std::u16string_view p, std::size_t i, std::size_t& end, Piece& q)
{
    const auto number = [&](std::size_t& k, uint32_t& value) {
        const std::size_t from = k;
        value = 0;
        while (k < p.size() && IsDigit(p[k])) value = std::min<uint32_t>(value * 10 + (p[k++] - u'0'), 1'000'000);
        return k > from;
    };
    const char16_t c = p[i];
    std::size_t k = i + 1;
    if (c == u'*' || c == u'?' || c == u'+') {
        q.min = c == u'+' ? 1 : 0;
        q.max = c == u'?' ? 1 : kUnbounded;
    } else if (c == u'{') {
        if (!number(k, q.min)) return false;
        q.max = q.min;
        if (k < p.size() && p[k] == u',') {
            ++k;
            if (!number(k, q.max)) q.max = kUnbounded;
        }
        if (k >= p.size() || p[k] != u'}') return false;  // a plain brace
        ++k;
    } else {
        return false;
    }
    q.lazy = k < p.size() && p[k] == u'?';
    if (q.lazy) ++k;
    end = k;
    return true;
}

// Splits a pattern in the component's syntax into pieces; false for what the component rejects
// and PCRE2 would take: groups other than (, (?:, (?= and (?!, and a quantifier on a quantifier
// or on an anchor.
bool SplitPattern(std::u16string_view p, bool multiLine, std::vector<Piece>& pieces)
{
    const uint32_t groups = CountGroups(p);
    const std::u16string lineBreak = kLineBreakMembers;
    uint32_t opened = 0;
    std::size_t i = 0;
    while (i < p.size()) {
        const char16_t c = p[i];
        std::size_t end = 0;
        Piece q{Piece::Quantifier, {}};
        if (ReadQuantifier(p, i, end, q)) {
            // A quantifier on a quantifier or on an anchor (^ $ \b \B): rejected by the component.
            if (!pieces.empty() && (pieces.back().kind == Piece::Quantifier || pieces.back().kind == Piece::ZeroWidth))
                return false;
            q.text = p.substr(i, end - i);
            pieces.push_back(std::move(q));
            i = end;
            continue;
        }
        Piece piece{Piece::Atom, {}};
        if (c == u'\\') {
            if (i + 1 == p.size()) {  // a trailing backslash: let the engine reject it
                piece.text = c;
                ++i;
            } else if (IsDigit(p[i + 1]) && p[i + 1] != u'0') {
                std::size_t k = i + 1;
                uint64_t n = 0;
                while (k < p.size() && IsDigit(p[k])) n = std::min<uint64_t>(n * 10 + (p[k++] - u'0'), 1'000'000);
                if (n <= groups) {
                    piece.kind = Piece::BackRef;
                    piece.number = static_cast<uint32_t>(n);
                    i = k;
                } else {
                    AppendEscape(p, i, false, piece.text);
                }
            } else {
                if (p[i + 1] == u'b' || p[i + 1] == u'B') piece.kind = Piece::ZeroWidth;
                AppendEscape(p, i, false, piece.text);
            }
        } else if (c == u'[') {
            AppendClass(p, i, piece.text);
        } else if (c == u'(') {
            piece.kind = Piece::Open;
            if (i + 1 < p.size() && p[i + 1] == u'?') {
                if (i + 2 >= p.size() || (p[i + 2] != u':' && p[i + 2] != u'=' && p[i + 2] != u'!')) return false;
                piece.lookahead = p[i + 2] != u':';
                piece.text = p.substr(i, 3);
                i += 3;
            } else if (i + 1 < p.size() && p[i + 1] == u'*') {
                return false;  // nothing to repeat; PCRE2 would read a verb
            } else {
                piece.number = ++opened;
                piece.text = c;
                ++i;
            }
        } else {
            ++i;
            switch (c) {
            case u')': piece.kind = Piece::Close; break;
            case u'|': piece.kind = Piece::Alt; break;
            case u'.': piece.text = u"[^" + lineBreak + u"]"; break;
            case u'^':
                piece.kind = Piece::ZeroWidth;
                piece.text = multiLine ? u"(?<![^" + lineBreak + u"])" : u"^";
                break;
            case u'$':
                piece.kind = Piece::ZeroWidth;
                piece.text = multiLine ? u"(?![^" + lineBreak + u"])" : u"$";
                break;
            default: piece.text = c; break;
            }
        }
        pieces.push_back(std::move(piece));
    }
    return true;
}

// A pattern translated into PCRE2's syntax.
struct Translation {
    std::u16string pattern;
    // For each of the pattern's own groups (from 1; 0 stands for the whole match) PCRE2's numbers
    // of its copies, in the order of the translation: the group's value is that of the last copy
    // that is set.
    std::vector<std::vector<uint32_t>> groupCopies;
    // By the number n of the callout "(?C{n})" at the end of an iteration that must not be empty:
    // the PCRE2 group that holds where the iteration began.
    std::vector<uint32_t> iterationStarts;
    // By PCRE2 group number, for the copies of the pattern's own groups: the groups that hold
    // where the current iterations of the repetitions around it began, outermost first. A value
    // captured before one of them (in an earlier iteration) is no longer the group's value.
    std::vector<std::vector<uint32_t>> iterationsAround;
    // By the number n of the callout "(?C{rn})" before one way of a back reference: the group
    // referred to and the copy this way reads (-1: the way that matches the empty string). The
    // way passes when it reads the last copy whose value is current.
    std::vector<std::pair<uint32_t, int32_t>> referenceWays;
};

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

// What the translation of a repeated group needs to know about the pieces.
struct PatternShape {
    std::vector<std::size_t> closeOf;  // Open: the index of its Close
    std::vector<bool> selfReference;  // BackRef: inside the group it refers to
    std::vector<bool> checked;  // Open: a repeated group whose iterations are checked
    std::vector<bool> resets;  // Open: a repeated group with capturing groups inside
};

// Finds the groups, their least lengths and the back references inside their own group.
// A group is checked when it is repeated with room for optional iterations and can match the
// empty string (a lookahead is never checked).
PatternShape ShapeOf(const std::vector<Piece>& pieces)
{
    constexpr uint32_t kLong = 1'000'000;
    struct Frame {
        std::size_t open;  // the index of the Open piece; SIZE_MAX for the whole pattern
        uint32_t least = kLong;  // the least length over the finished alternatives
        uint32_t current = 0;  // the least length of the current alternative
        uint32_t last = 0;  // the least length of its last item
    };
    PatternShape shape;
    shape.closeOf.assign(pieces.size(), SIZE_MAX);
    shape.selfReference.assign(pieces.size(), false);
    shape.checked.assign(pieces.size(), false);
    shape.resets.assign(pieces.size(), false);
    std::vector<uint32_t> capturesBefore(pieces.size(), 0);  // Open: capturing groups opened before it
    uint32_t captures = 0;
    std::vector<Frame> stack{{SIZE_MAX}};
    std::vector<bool> isOpen;  // by group number: the group is around this piece
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        Frame& top = stack.back();
        switch (piece.kind) {
        case Piece::Atom:
            top.last = 1;
            top.current = std::min(top.current + 1, kLong);
            break;
        case Piece::ZeroWidth: top.last = 0; break;
        case Piece::BackRef:
            top.last = 0;
            shape.selfReference[k] = piece.number < isOpen.size() && isOpen[piece.number];
            break;
        case Piece::Alt:
            top.least = std::min(top.least, top.current);
            top.current = 0;
            top.last = 0;
            break;
        case Piece::Open:
            capturesBefore[k] = captures;
            if (piece.number != 0) ++captures;
            if (piece.number != 0) {
                if (isOpen.size() <= piece.number) isOpen.resize(piece.number + 1u, false);
                isOpen[piece.number] = true;
            }
            stack.push_back({k});
            break;
        case Piece::Close: {
            if (stack.size() == 1) break;  // unbalanced: PCRE2 rejects the pattern
            const Frame done = stack.back();
            stack.pop_back();
            const Piece& open = pieces[done.open];
            if (open.number != 0) isOpen[open.number] = false;
            const uint32_t least = open.lookahead ? 0 : std::min(done.least, done.current);
            shape.closeOf[done.open] = k;
            if (k + 1 < pieces.size() && pieces[k + 1].kind == Piece::Quantifier) {
                const Piece& q = pieces[k + 1];
                shape.checked[done.open] = least == 0 && !open.lookahead && q.max > q.min;
                const uint32_t inside = captures - capturesBefore[done.open] - (open.number != 0 ? 1 : 0);
                shape.resets[done.open] = inside > 0 && !open.lookahead && q.max > 1;
            }
            Frame& outer = stack.back();
            outer.last = least;
            outer.current = std::min(outer.current + least, kLong);
            break;
        }
        case Piece::Quantifier: {
            const uint32_t times = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{top.last} * piece.min, kLong));
            top.current = std::min(top.current - top.last + times, kLong);
            top.last = times;
            break;
        }
        }
    }
    return shape;
}

// Writes the translation from the pieces. A checked group G with quantifier {m,n} becomes its m
// required iterations, as they are, and then its optional ones, each a copy of G that must not
// end where it began: (?:G){m}(?:()G(?C{id})){0,n-m}. The copies of G's capturing groups get
// numbers of their own; a back reference to a group with copies takes the last one that is set.
// A repeated group with capturing groups inside becomes (?:()G)Q: the empty group marks where the
// current iteration began, so that values captured in earlier iterations can be told apart (see
// IsCurrent); a back reference to such a group goes through callouts that pass only the way of
// its current value (see Translation::referenceWays).
class Emitter {
public:
    static constexpr std::size_t kMaxLength = 1u << 18;  // far beyond what PCRE2 compiles

    Emitter(const std::vector<Piece>& pieces, const PatternShape& shape, Translation& t)
        : pieces_(pieces), shape_(shape), t_(t)
    {}

    // First numbers the groups (numbering_), then writes the pattern with the numbers known.
    bool Run(uint32_t groups)
    {
        t_.groupCopies.assign(groups + 1, {});
        t_.iterationStarts.clear();
        t_.iterationsAround.clear();
        t_.referenceWays.clear();
        for (bool numbering : {true, false}) {
            numbering_ = numbering;
            number_ = 0;
            checks_ = 0;
            out_.clear();
            loops_.clear();
            wrapped_.clear();
            Range(0, pieces_.size());
            if (tooLong_) return false;
        }
        t_.pattern = std::move(out_);
        return true;
    }

private:
    void Append(std::u16string_view text)
    {
        if (out_.size() + text.size() > kMaxLength) tooLong_ = true;
        if (!tooLong_) out_ += text;
    }
    void AppendNumber(std::size_t n)
    {
        for (char digit : std::to_string(n)) out_ += static_cast<char16_t>(digit);
    }
    uint32_t NextGroup() { return ++number_; }

    void BackReference(uint32_t group)
    {
        const std::vector<uint32_t>& copies = t_.groupCopies[group];
        if (numbering_ || copies.empty()) {
            Append(u"(?:)");
            return;
        }
        bool inRepetition = false;
        for (uint32_t n : copies) inRepetition |= n < t_.iterationsAround.size() && !t_.iterationsAround[n].empty();
        if (inRepetition) {
            // One way per copy and one for the empty string, each behind a callout that lets
            // only the way of the last current copy pass: (?:(?C{r..})\g{nL}|...|(?C{r..}))
            Append(u"(?:");
            for (std::size_t c = copies.size(); c-- > 0;) {
                ReferenceWay(group, static_cast<int32_t>(c));
                Append(u"\\g{");
                AppendNumber(copies[c]);
                Append(u"}|");
            }
            ReferenceWay(group, -1);
            Append(u")");
            return;
        }
        // (?(nL)\g{nL}|(?(nL-1)\g{nL-1}|...\g{n1})): the last copy that is set
        std::u16string text;
        for (std::size_t c = copies.size(); c-- > 1;) {
            text += u"(?(";
            for (char digit : std::to_string(copies[c])) text += static_cast<char16_t>(digit);
            text += u")\\g{";
            for (char digit : std::to_string(copies[c])) text += static_cast<char16_t>(digit);
            text += u"}|";
        }
        text += u"\\g{";
        for (char digit : std::to_string(copies[0])) text += static_cast<char16_t>(digit);
        text += u'}';
        text.append(copies.size() - 1, u')');
        Append(text);
    }

    void ReferenceWay(uint32_t group, int32_t copy)
    {
        Append(u"(?C{r");
        AppendNumber(t_.referenceWays.size());
        Append(u"})");
        t_.referenceWays.emplace_back(group, copy);
    }

    void Repeated(std::size_t open)
    {
        const std::size_t close = shape_.closeOf[open];
        const Piece& q = pieces_[close + 1];
        if (q.min == 1) {
            Range(open, close + 1, open);
        } else if (q.min > 1) {
            Append(u"(?:");
            const bool resets = shape_.resets[open];
            if (resets) {
                loops_.push_back(NextGroup());
                Append(u"()");
            }
            Range(open, close + 1, open);
            if (resets) loops_.pop_back();
            Append(u"){");
            AppendNumber(q.min);
            Append(u"}");
        }
        const uint32_t start = NextGroup();
        const std::size_t id = checks_++;
        if (numbering_) t_.iterationStarts.push_back(start);
        Append(u"(?:()");
        loops_.push_back(start);
        Range(open, close + 1, open);
        loops_.pop_back();
        Append(u"(?C{");
        AppendNumber(id);
        Append(u"}))");
        if (q.max == kUnbounded) {
            Append(u"*");
        } else {
            Append(u"{0,");
            AppendNumber(q.max - q.min);
            Append(u"}");
        }
        if (q.lazy) Append(u"?");
    }

    // Writes pieces [from, to); the group opening at asIs is written without its repetition.
    void Range(std::size_t from, std::size_t to, std::size_t asIs = SIZE_MAX)
    {
        for (std::size_t k = from; k < to && !tooLong_; ++k) {
            const Piece& piece = pieces_[k];
            switch (piece.kind) {
            case Piece::Open:
                if (shape_.checked[k] && k != asIs) {
                    Repeated(k);
                    k = shape_.closeOf[k] + 1;  // past the quantifier
                    continue;
                }
                // A repeated group with groups inside: (?:()G)Q, the empty group marking where
                // each iteration began.
                wrapped_.push_back(shape_.resets[k] && k != asIs);
                if (wrapped_.back()) {
                    loops_.push_back(NextGroup());
                    Append(u"(?:()");
                }
                if (piece.number != 0) {
                    const uint32_t n = NextGroup();
                    if (numbering_) {
                        t_.groupCopies[piece.number].push_back(n);
                        t_.iterationsAround.resize(n + 1);
                        t_.iterationsAround[n] = loops_;
                    }
                }
                Append(piece.text);
                break;
            case Piece::BackRef:
                if (shape_.selfReference[k])
                    Append(u"(?:)");
                else
                    BackReference(piece.number);
                break;
            case Piece::Close:
                Append(u")");
                if (!wrapped_.empty()) {
                    if (wrapped_.back()) {
                        loops_.pop_back();
                        Append(u")");
                    }
                    wrapped_.pop_back();
                }
                break;
            case Piece::Alt: Append(u"|"); break;
            default: Append(piece.text); break;
            }
        }
    }

    const std::vector<Piece>& pieces_;
    const PatternShape& shape_;
    Translation& t_;
    bool numbering_ = true;
    bool tooLong_ = false;
    uint32_t number_ = 0;
    std::size_t checks_ = 0;
    std::u16string out_;
    std::vector<uint32_t> loops_;  // the iteration-start groups of the repetitions around
    std::vector<bool> wrapped_;  // for each open group: written inside (?:() ... )
};

// The component's pattern syntax in PCRE2's. What differs:
// - . matches anything but a line break (\n, \r, U+2028, U+2029);
// - in multi-line mode ^ and $ match at line breaks of these four kinds, else only at the ends;
// - \s also covers the Unicode spaces (the ideographic space U+3000 among them);
// - \v is the vertical tab; an escaped letter without a meaning is the letter itself (\z, \Q ...);
//   \c before anything but a letter is a backslash and a c;
// - \N with N above the number of groups, and \0, are octal escapes (\8 and \9 the digits);
// - inside a class, [ : . = are plain characters (no POSIX [:name:] [.a.] [=a=]), \B the letter,
//   and a hyphen next to a class escape a plain hyphen;
// - a back reference inside the group it refers to matches the empty string: the group has not
//   been captured yet in its own iteration;
// - an iteration of a repeated group beyond its least number that matches the empty string
//   fails (the engine then backtracks into it or stops repeating), see Emitter;
// - each iteration of a repeated group starts with the groups inside it unset: neither a back
//   reference nor the match reads what an earlier iteration captured;
// - only the groups (, (?:, (?= and (?! exist, and a quantifier cannot follow a quantifier or
//   an anchor.
// \uXXXX, \xXX, [] and [^] and unset back references are set through compile options.
// Empty when the component rejects the pattern although PCRE2 would take it, or when the
// translation would be longer than PCRE2 can compile.
std::optional<Translation> TranslatePattern(std::u16string_view p, bool multiLine)
{
    std::vector<Piece> pieces;
    if (!SplitPattern(p, multiLine, pieces)) return std::nullopt;
    const PatternShape shape = ShapeOf(pieces);
    Translation t;
    Emitter emitter(pieces, shape, t);
    if (!emitter.Run(CountGroups(p))) return std::nullopt;
    return t;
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
    budget.left = kWorkBase + kWorkPerUnit * (static_cast<uint64_t>(length) + 1);
    budget.perCallout = 1 + allGroups / 8;
    budget.perStart = static_cast<uint64_t>(allGroups) + 1;
    budget.translation = &translation;
    pcre2_set_callout(context.get(), OnCallout, &budget);
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
    const uint64_t spanLimit = kSpanBase + kSpansPerUnit * (static_cast<uint64_t>(length) + 1);

    const PCRE2_SPTR16 units = reinterpret_cast<PCRE2_SPTR16>(wide.units.data());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    PCRE2_SIZE start = 0;
    while (start <= length) {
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
        uint32_t options = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
            PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_AUTO_CALLOUT;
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
    // $` and $' copy the subject once per match: the result is bounded like the search, and its
    // length is known before it is built.
    uint64_t length = 0;
    ReplacePieces(d, r, [&](std::u16string_view piece) { length += piece.size(); });
    if (length > kReplaceBase + kReplacePerUnit * (d.wide.units.size() + r.size() + 1)) return Text();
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
