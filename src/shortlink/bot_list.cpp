// SPDX-License-Identifier: MIT
// The patterns are matched as a few PCRE2 regular expressions, JIT-compiled where PCRE2 can: one
// pass over an agent per expression instead of one per pattern. Nearly every pattern of the list
// is a plain text ("Googlebot\/"), and those become one expression shaped as a tree of their
// common beginnings ("G(?:ooglebot(?:\/|-Mobile)|...)"), so that at each place in an agent
// only the branches of one letter are tried, not every pattern. The other patterns are matched
// as an alternation ("(?:p1)|(?:p2)|..."); one that would mean something else inside an
// alternation (that refers to its own groups by number or name, recurses, sets extended mode or
// quotes to its end) is matched on its own. Verdicts of recent agents are kept in a table of one
// 64-bit word each, read and written without a lock.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "shortlink/bot_list.h"

#include <pcre2.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <span>

namespace zv::shortlink {

// The patterns of data/crawler-user-agents, made into source by bot_patterns.py at build time.
std::span<const std::string_view> BuiltinBotPatterns();

namespace {

// Source bytes of patterns put into one expression: well within what PCRE2 compiles into one
// (64 KiB of compiled code with its default link size); an expression it refuses is split.
constexpr std::size_t kExpressionBytes = 4096;
// A bound on the work of one match, far above what any real agent needs.
constexpr std::uint32_t kMatchLimit = 1000000;
// Verdicts remembered: 8192 agents, 64 KiB.
constexpr std::size_t kCacheBits = 13;

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string ErrorText(int code)
{
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

Code Compile(std::string_view pattern, int& errorCode, PCRE2_SIZE& errorOffset)
{
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &errorCode, &errorOffset,
                              nullptr));
}

std::uint32_t Info(const pcre2_code* code, std::uint32_t what)
{
    std::uint32_t value = 0;
    pcre2_pattern_info(code, what, &value);
    return value;
}

// Whether a pattern means the same inside "(?:...)" among others: nothing in it that counts
// groups or names them, recurses, starts with a verb, quotes to its end or sets extended mode (where
// "#" would comment out the patterns after it). Judged on the text, leaning to "no".
bool Combinable(std::string_view pattern, const pcre2_code* code)
{
    if (Info(code, PCRE2_INFO_BACKREFMAX) != 0 || Info(code, PCRE2_INFO_NAMECOUNT) != 0) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == '\\') {
            if (next == 'g' || next == 'k' || next == 'Q') return false;
            ++i;  // the escaped character
            continue;
        }
        if (c != '(') continue;
        if (next == '*') return false;
        if (next != '?') continue;
        std::string_view rest = pattern.substr(i + 2);
        if (rest.starts_with(':') || rest.starts_with('=') || rest.starts_with('!') || rest.starts_with("<=") ||
            rest.starts_with("<!")) {
            continue;
        }
        // Option letters, then ":" or ")": fine unless they set extended mode.
        std::size_t end = rest.find_first_not_of("imnsJU-^");
        if (end == std::string_view::npos || (rest[end] != ':' && rest[end] != ')')) return false;
    }
    return true;
}

// The text a pattern matches when it is plain text, "^" in front or not: letters, digits, other
// characters that mean nothing special, and any character that is no letter or digit after a
// backslash. False for a pattern that is more than text.
bool PlainText(std::string_view pattern, bool& anchored, std::string& text)
{
    anchored = pattern.starts_with('^');
    if (anchored) pattern.remove_prefix(1);
    text.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto c = static_cast<unsigned char>(pattern[i]);
        if (c == '\\') {
            if (i + 1 == pattern.size()) return false;
            auto next = static_cast<unsigned char>(pattern[++i]);
            if (next >= 0x80 || std::isalnum(next)) return false;  // \d, \x.., \Q and their kind
            text.push_back(static_cast<char>(next));
        } else if (std::string_view(".^$*+?()[]{}|").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    return true;
}

// One byte as a pattern that matches just it.
void AppendLiteral(std::string& out, unsigned char c)
{
    static constexpr char kHex[] = "0123456789abcdef";
    if (std::isalnum(c) && c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c > 0x20 && c < 0x7f) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
    } else {
        out += "\\x{";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        out.push_back('}');
    }
}

// Texts as one pattern that matches where any of them does: a tree of their common beginnings.
// A text that another begins with stands for both, since either found is enough.
class TextTree {
public:
    void Add(std::string_view text)
    {
        Node* node = &root_;
        for (char c : text) {
            if (node->end) return;  // a shorter text already matches here
            std::unique_ptr<Node>& child = node->children[static_cast<unsigned char>(c)];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
        node->end = true;
        node->children.clear();
    }
    std::string Pattern() const
    {
        std::string out;
        Write(root_, out);
        return out;
    }

private:
    struct Node {
        bool end = false;
        std::map<unsigned char, std::unique_ptr<Node>> children;
    };
    static void Write(const Node& node, std::string& out)
    {
        if (node.end) return;
        bool branches = node.children.size() > 1;
        if (branches) out += "(?:";
        bool first = true;
        for (const auto& [c, child] : node.children) {
            if (!first) out += '|';
            first = false;
            AppendLiteral(out, c);
            Write(*child, out);
        }
        if (branches) out += ')';
    }
    Node root_;
};

std::uint64_t Mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

class BotList::Matcher {
public:
    // Compiles the patterns; false with the first bad one in error.
    bool Build(std::span<const std::string_view> patterns, std::string& error);
    std::size_t Patterns() const { return patterns_; }
    bool Matches(std::string_view agent) const;
    // The verdict remembered for an agent's key: 0 none, 1 not a bot, 2 a bot.
    int Remembered(std::uint64_t key) const;
    void Remember(std::uint64_t key, bool bot) const;

private:
    // Compiles patterns as one expression, or as several when PCRE2 refuses it whole.
    bool AddAlternation(std::span<const std::string_view> patterns, std::string& error);
    // Compiles plain texts as one tree (found anywhere, or only at the start), or as several.
    bool AddTexts(std::span<const std::string> texts, bool anchored, std::string& error);
    void Add(Code code);

    std::vector<Code> expressions_;
    std::size_t patterns_ = 0;
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context_{nullptr,
                                                                                       pcre2_match_context_free};
    // Each word: the key's upper bits, bit 1 set when filled, bit 0 the verdict.
    mutable std::unique_ptr<std::atomic<std::uint64_t>[]> cache_ {
        new std::atomic<std::uint64_t>[ 1u << kCacheBits ]()
    };
};

void BotList::Matcher::Add(Code code)
{
    // Without JIT (not built in, or no executable memory) PCRE2's interpreter matches instead.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    expressions_.push_back(std::move(code));
}

bool BotList::Matcher::AddAlternation(std::span<const std::string_view> patterns, std::string& error)
{
    std::string source;
    for (std::string_view pattern : patterns) {
        if (!source.empty()) source += '|';
        source += "(?:";
        source += pattern;
        source += ')';
    }
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    if (Code code = Compile(source, errorCode, errorOffset)) {
        Add(std::move(code));
        return true;
    }
    if (patterns.size() == 1) {
        error = "bot pattern \"" + std::string(patterns[0]) + "\": " + ErrorText(errorCode);
        return false;
    }
    std::size_t half = patterns.size() / 2;
    return AddAlternation(patterns.first(half), error) && AddAlternation(patterns.subspan(half), error);
}

bool BotList::Matcher::AddTexts(std::span<const std::string> texts, bool anchored, std::string& error)
{
    if (texts.empty()) return true;
    TextTree tree;
    for (const std::string& text : texts) tree.Add(text);
    std::string source = (anchored ? "^" : "") + tree.Pattern();
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    if (Code code = Compile(source, errorCode, errorOffset)) {
        Add(std::move(code));
        return true;
    }
    if (texts.size() == 1) {
        error = "bot pattern text \"" + texts[0] + "\": " + ErrorText(errorCode);
        return false;
    }
    std::size_t half = texts.size() / 2;
    return AddTexts(texts.first(half), anchored, error) && AddTexts(texts.subspan(half), anchored, error);
}

bool BotList::Matcher::Build(std::span<const std::string_view> patterns, std::string& error)
{
    context_.reset(pcre2_match_context_create(nullptr));
    if (!context_) {
        error = "out of memory";
        return false;
    }
    pcre2_set_match_limit(context_.get(), kMatchLimit);
    std::vector<std::string_view> together;
    std::vector<std::string> texts[2];  // found anywhere, at the start
    std::string text;
    for (std::string_view pattern : patterns) {
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        Code alone = Compile(pattern, errorCode, errorOffset);
        if (!alone) {
            error = "bot pattern \"" + std::string(pattern) + "\": " + ErrorText(errorCode) + " at offset " +
                std::to_string(errorOffset);
            return false;
        }
        bool anchored = false;
        if (PlainText(pattern, anchored, text)) {
            texts[anchored ? 1 : 0].push_back(text);
        } else if (Combinable(pattern, alone.get())) {
            together.push_back(pattern);
        } else {
            Add(std::move(alone));
        }
    }
    if (!AddTexts(texts[0], false, error) || !AddTexts(texts[1], true, error)) return false;
    std::size_t first = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i <= together.size(); ++i) {
        if (i == together.size() || (bytes + together[i].size() > kExpressionBytes && i > first)) {
            if (i > first &&
                !AddAlternation(std::span<const std::string_view>(together).subspan(first, i - first), error)) {
                return false;
            }
            first = i;
            bytes = 0;
        }
        if (i < together.size()) bytes += together[i].size() + 5;
    }
    patterns_ = patterns.size();
    return true;
}

bool BotList::Matcher::Matches(std::string_view agent) const
{
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(1, nullptr));
    if (!data) return false;
    if (agent.size() > kMatchedBytes) agent = agent.substr(0, kMatchedBytes);
    for (const Code& code : expressions_) {
        // 0 and up: a match (0: more groups than the match data holds); below: none, or a limit
        // reached, which counts as none.
        int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(agent.data()), agent.size(), 0, 0, data.get(),
                             context_.get());
        if (rc >= 0) return true;
    }
    return false;
}

int BotList::Matcher::Remembered(std::uint64_t key) const
{
    std::uint64_t word = cache_[key >> (64 - kCacheBits)].load(std::memory_order_relaxed);
    if ((word & ~std::uint64_t{1}) != ((key & ~std::uint64_t{3}) | 2)) return 0;
    return (word & 1) ? 2 : 1;
}

void BotList::Matcher::Remember(std::uint64_t key, bool bot) const
{
    cache_[key >> (64 - kCacheBits)].store((key & ~std::uint64_t{3}) | 2 | (bot ? 1 : 0), std::memory_order_relaxed);
}

BotList::BotList(std::unique_ptr<Matcher> matcher) : matcher_(std::move(matcher)) {}
BotList::~BotList() = default;

const BotList& BotList::Builtin()
{
    static const BotList* const builtin = [] {
        auto matcher = std::make_unique<Matcher>();
        std::string error;
        if (!matcher->Build(BuiltinBotPatterns(), error)) {
            // Cannot happen with the list the tests check; were it to, no agent is a bot.
            std::fprintf(stderr, "the built-in bot list does not compile: %s\n", error.c_str());
            matcher = std::make_unique<Matcher>();
            matcher->Build({}, error);
        }
        return new BotList(std::move(matcher));
    }();
    return *builtin;
}

std::unique_ptr<BotList> BotList::FromPatterns(const std::vector<std::string>& patterns, std::string& error)
{
    std::vector<std::string_view> views(patterns.begin(), patterns.end());
    auto matcher = std::make_unique<Matcher>();
    if (!matcher->Build(views, error)) return nullptr;
    return std::unique_ptr<BotList>(new BotList(std::move(matcher)));
}

bool BotList::IsBot(std::string_view userAgent) const
{
    if (userAgent.empty()) return false;
    // The agent's hash and length, mixed: the table's index in the upper bits, its tag below.
    std::uint64_t key = Mix(std::hash<std::string_view>()(userAgent) ^ (userAgent.size() * 0x9e3779b97f4a7c15ULL));
    if (int remembered = matcher_->Remembered(key)) return remembered == 2;
    bool bot = matcher_->Matches(userAgent);
    matcher_->Remember(key, bot);
    return bot;
}

std::size_t BotList::Patterns() const { return matcher_->Patterns(); }

}  // namespace zv::shortlink
