// SPDX-License-Identifier: MIT
// The translation of the component's pattern syntax into PCRE2's (see pattern_pcre2.h).
#include "regex/pattern_pcre2.h"

#include <algorithm>

namespace zv::regexp_detail {

namespace {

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
        if (!inRepetition) {
            // The group's one copy (a second copy is always written inside an optional iteration).
            Append(u"\\g{");
            AppendNumber(copies[0]);
            Append(u"}");
            return;
        }
        // One way per copy and one for the empty string, each behind a callout that lets only the
        // way of the last current copy pass: (?:(?C{r..})\g{nL}|...|(?C{r..}))
        Append(u"(?:");
        for (std::size_t c = copies.size(); c-- > 0;) {
            ReferenceWay(group, static_cast<int32_t>(c));
            Append(u"\\g{");
            AppendNumber(copies[c]);
            Append(u"}|");
        }
        ReferenceWay(group, -1);
        Append(u")");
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

}  // namespace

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

}  // namespace zv::regexp_detail
