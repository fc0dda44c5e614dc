// SPDX-License-Identifier: MIT
// zorvane-shortlink admin: reads the command line, opens the store as the service does (on the
// primary), and runs one command on it. Codes are read and written with the store's key, as the
// service reads them; what is printed for a terminal has its control characters escaped, and the
// JSON is UTF-8 whatever the store holds.
#include "shortlink/admin.h"

#include "shortlink/codes.h"
#include "shortlink/link_text.h"
#include "shortlink/options.h"
#include "shortlink/store.h"
#include "shortlink/target_host.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

namespace zv::shortlink {
namespace {

// Exit statuses: kNoMatch is given only when a code names no link (NumberOf, Find), and kFailed is
// given for bad usage and for any failure of the store or of the cipher.
constexpr int kDone = 0;
constexpr int kNoMatch = 1;
constexpr int kFailed = 2;  // bad usage, or the store failed

constexpr int kDefaultListLimit = 50;
constexpr int kDefaultAuditLimit = 50;
constexpr int kDefaultDays = 30;
// Caps what --limit accepts for list and audit, so the int that the store receives can never
// overflow.
constexpr std::int64_t kMaxRows = 100000;  // at most this many links or audit entries at once
// Also the most that --days accepts for visits, which keeps its range at most 36600 days long.
constexpr std::int64_t kMaxDays = 36600;  // a hundred years, for visits and expire --in
// OpenStore polls every 50 ms until this deadline, so it makes about 200 checks at most before it
// gives up on a PostgreSQL store that has no key yet.
constexpr auto kWaitForDatabase = std::chrono::seconds(10);

constexpr std::string_view kUsage =
    "Usage: zorvane-shortlink admin COMMAND [ARGUMENT] [OPTION...] [--db FILE | --store URI]\n"
    "\n"
    "The operator's commands on the links of zorvane-shortlink, in the database the service uses\n"
    "(--db and --store as for the service; default: the service's default file). Changes are\n"
    "made at once, on the primary, and kept in the audit with who made them and why; a running\n"
    "service follows them within about a second.\n"
    "\n"
    "Commands:\n"
    "  show CODE                       a link: target, host, state, dates and visits\n"
    "  list [--domain D] [--host H] [--state S] [--limit N] [--after CODE]\n"
    "                                  links, newest first (50); --host takes the hosts under H\n"
    "                                  too; S: active, disabled, blocked or expired; --after CODE\n"
    "                                  continues after that link\n"
    "  disable CODE [--reason TEXT]    the link answers 410 Gone until it is enabled\n"
    "  enable CODE                     active again, and without an expiry time\n"
    "  block CODE --reason TEXT        blocked for abuse\n"
    "  block-host HOST --reason TEXT   blocks every link to HOST or to a host under it\n"
    "  expire CODE [--at DATE | --in DAYS]\n"
    "                                  the link expires then (default: now)\n"
    "  visits CODE [--days N]          visits by day, people and bots apart, of the last N days\n"
    "                                  (30), oldest first\n"
    "  audit [--limit N]               the changes made, newest first (50)\n"
    "  purge --before DATE [--dry-run] drops the targets of the links expired, disabled or\n"
    "                                  blocked before DATE; their codes stay taken\n"
    "\n"
    "DATE is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, in UTC, as every date shown.\n"
    "A value that begins with \"--\" is given as --option=VALUE.\n"
    "--json (show, list, visits, audit) prints JSON for scripts.\n"
    "Exit status: 0 done (also when a change changed nothing), 1 no such link, 2 bad usage or\n"
    "the store failed.\n";

// The options with a value, and the flags.
const std::set<std::string_view> kValueOptions = {"--db",    "--store",  "--domain", "--host", "--state", "--limit",
                                                  "--after", "--reason", "--at",     "--in",   "--days",  "--before"};
// Flags take no value: "--json=1" is rejected. --help is among them so that it can appear with any
// command.
const std::set<std::string_view> kFlags = {"--json", "--dry-run", "--help"};

// What a command accepts. Parse requires exactly `arguments` words after the command name, and
// every option or flag given must be in `options`, except --db and --store, which every command
// accepts.
struct CommandShape {
    std::string_view name;
    int arguments;  // 0 or 1: CODE or HOST
    std::set<std::string_view> options;  // besides --db and --store
};

// Names are unique, so Parse's scan over this table finds at most one shape; the order of the
// entries does not matter.
const CommandShape kCommands[] = {
    {"show", 1, {"--json"}},
    {"list", 0, {"--json", "--domain", "--host", "--state", "--limit", "--after"}},
    {"disable", 1, {"--reason"}},
    {"enable", 1, {}},
    {"block", 1, {"--reason"}},
    {"block-host", 1, {"--reason"}},
    {"expire", 1, {"--at", "--in"}},
    {"visits", 1, {"--json", "--days"}},
    {"audit", 0, {"--json", "--limit"}},
    {"purge", 0, {"--before", "--dry-run"}},
};

// The parsed command line. Option names are kept with their leading dashes, and std::less<> lets
// Has and Value look them up by string_view without building a string.
struct Invocation {
    const CommandShape* command = nullptr;
    std::string argument;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    // True for a value option given with an empty value too (for example "--reason="), so callers
    // that need text test the value itself, as ChangeOne does for block.
    bool Has(std::string_view option) const { return values.contains(option) || flags.contains(option); }
    // Absent and empty both give ""; Has is the way to tell them apart.
    std::string Value(std::string_view option) const
    {
        auto it = values.find(option);
        return it == values.end() ? std::string() : it->second;
    }
};

// Prints the message with the pointer to --help and returns kFailed, so that a check can end with
// `return usage(...)`.
class Usage {
public:
    explicit Usage(std::ostream& err) : err_(err) {}
    int operator()(const std::string& message)
    {
        err_ << "zorvane-shortlink admin: " << message << "\nTry 'zorvane-shortlink admin --help'.\n";
        return kFailed;
    }

private:
    std::ostream& err_;
};

// Reads args into in; false with the mistake in error.
bool Parse(const std::vector<std::string_view>& args, Invocation& in, bool& help, std::string& error)
{
    // Options may come before, between or after the words: for "--db=f show AB --json", words ends
    // up as show and AB.
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!arg.starts_with("--")) {
            words.push_back(arg);
            continue;
        }
        // Splits at the first '=', so "--reason=a=b" gives the name --reason and the value "a=b".
        std::size_t equals = arg.find('=');
        std::string_view name = arg.substr(0, equals);
        if (kFlags.contains(name)) {
            if (equals != std::string_view::npos) {
                error = std::string(name) + " takes no value";
                return false;
            }
            // Noted before the duplicate check, so "--help --help" still fails as given twice.
            if (name == "--help") help = true;
            if (!in.flags.emplace(name).second) {
                error = std::string(name) + " given twice";
                return false;
            }
            continue;
        }
        if (!kValueOptions.contains(name)) {
            error = "unknown option " + std::string(name);
            return false;
        }
        // A value is taken from the next argument only when that argument does not start with
        // "--": for "--reason --json", --reason needs a value and --json is not swallowed.
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
            // A value that begins with "--" is given as --option=value.
            value = args[++i];
        } else {
            error = std::string(name) + " needs a value";
            return false;
        }
        // A repeated value option is an error, not a replacement of the earlier value.
        if (!in.values.emplace(std::string(name), std::string(value)).second) {
            error = std::string(name) + " given twice";
            return false;
        }
    }
    // With --help no command is needed and none is checked, but an unknown or repeated option has
    // already failed above.
    if (help) return true;
    if (words.empty()) {
        error = "no command given";
        return false;
    }
    for (const CommandShape& shape : kCommands) {
        if (shape.name == words.front()) in.command = &shape;
    }
    if (!in.command) {
        error = "unknown command " + std::string(words.front());
        return false;
    }
    const CommandShape& shape = *in.command;
    // words is not empty here, so the subtraction is at least 0: "show" alone gives 0, which does
    // not match show's 1 argument.
    if (static_cast<int>(words.size()) - 1 != shape.arguments) {
        error = std::string(shape.name) +
            (shape.arguments == 0             ? " takes no argument"
                 : shape.name == "block-host" ? " needs one HOST"
                                              : " needs one CODE");
        return false;
    }
    if (shape.arguments == 1) in.argument = std::string(words[1]);
    // Each value option must belong to the command: "list --reason x" fails with "list takes no
    // --reason".
    for (const auto& [name, value] : in.values) {
        if (name != "--db" && name != "--store" && !shape.options.contains(name)) {
            error = std::string(shape.name) + " takes no " + name;
            return false;
        }
    }
    // --help cannot reach this check, because Parse returned earlier when it was set.
    for (const std::string& name : in.flags) {
        if (!shape.options.contains(name)) {
            error = std::string(shape.name) + " takes no " + name;
            return false;
        }
    }
    return true;
}

// A whole number from min to max, or nullopt.
std::optional<std::int64_t> Number(std::string_view text, std::int64_t min, std::int64_t max)
{
    // from_chars takes an optional '-' but no '+' or spaces. The end check rejects "5x", and the
    // empty check rejects "". For example, "007" gives 7, and "0" for --limit is below the minimum
    // of 1.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// YYYY-MM-DD (midnight) or YYYY-MM-DDTHH:MM:SSZ, in UTC.
std::optional<UnixSeconds> ParseDate(std::string_view text)
{
    // Reads count decimal digits starting at at; a position beyond the text or a non-digit gives
    // nullopt, so "2024-1-05" fails on the day.
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // Only the two exact forms pass: 10 characters for a date alone, 20 for a date with its time
    // and trailing Z.
    if (text.size() != 10 && text.size() != 20) return std::nullopt;
    auto year = digits(0, 4);
    auto month = digits(5, 2);
    auto day = digits(8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    // Rejects impossible dates such as 2023-02-29, month 13 or day 00.
    if (!date.ok()) return std::nullopt;
    std::int64_t seconds = 0;
    if (text.size() == 20) {
        auto hour = digits(11, 2);
        auto minute = digits(14, 2);
        auto second = digits(17, 2);
        if (text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z' || !hour || !minute || !second ||
            *hour > 23 || *minute > 59 || *second > 59) {
            return std::nullopt;
        }
        // Hours, minutes and seconds are each range-checked above, so this stays below 86400:
        // 23:59:59 gives 86399.
        seconds = *hour * 3600 + *minute * 60 + *second;
    }
    // Days since 1970-01-01 times 86400, plus the time of day. For example, 1970-01-02T00:00:01Z
    // gives 1 * 86400 + 1 = 86401.
    return static_cast<UnixSeconds>(std::chrono::sys_days(date).time_since_epoch().count()) * 86400 + seconds;
}

// A UtcDay counts days from 1970-01-01: day 0 prints as 1970-01-01 and day 1 as 1970-01-02.
std::string DayText(UtcDay day)
{
    std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string TimeText(UnixSeconds t)
{
    UtcDay day = DayOf(t);
    // Seconds into the day, split below into hours, minutes and seconds. If DayOf gives 1 for t =
    // 86401, this is 1 and the text is 1970-01-02T00:00:01Z.
    std::int64_t second = t - static_cast<std::int64_t>(day) * 86400;
    char text[16];
    std::snprintf(text, sizeof text, "T%02d:%02d:%02dZ", static_cast<int>(second / 3600),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    return DayText(day) + text;
}

// Strict UTF-8: the lead byte gives the length, the sequence must fit in the text, and every
// following byte must be 10xxxxxx.
bool IsUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1
            : (b & 0xE0) == 0xC0      ? 2
            : (b & 0xF0) == 0xE0      ? 3
            : (b & 0xF8) == 0xF0      ? 4
                                      : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        std::uint32_t cp = length == 1 ? b : b & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 that two bytes need), UTF-16
        // surrogates and anything above U+10FFFF.
        if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// A JSON string of text; bytes that are not UTF-8 percent-encoded, as in an address.
std::string Json(std::string_view text)
{
    // Text that is not valid UTF-8 goes through LocationFor before JsonEscape, so the JSON printed
    // is UTF-8 even when the store holds other bytes.
    return "\"" + JsonEscape(IsUtf8(text) ? std::string(text) : LocationFor(text)) + "\"";
}

// text for a terminal: control characters (C0, DEL, C1) percent-encoded, so that nothing in a
// stored text moves the cursor or changes the terminal.
std::string Printable(std::string_view text)
{
    // Each escaped byte becomes %XX in upper-case hex: a tab becomes %09 and DEL becomes %7F.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char b) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // A C1 control is the two-byte UTF-8 sequence C2 80 to C2 9F, so both bytes are escaped:
        // U+0085 prints as %C2%85. Other bytes, including other non-ASCII bytes, pass unchanged.
        if (b < 0x20 || b == 0x7F) {
            escape(b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape(b);
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// Rows in columns two spaces apart; the last column is not padded.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows)
{
    // A column's width is the longest cell in that column over all rows; rows may have different
    // numbers of cells.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads each cell to its column's width plus the two spaces between columns.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
}

// Who runs the command: the effective user's name, and who called sudo.
std::string Actor()
{
    // The name goes into every change's audit entry; it becomes "uid N" when the password database
    // has no entry for the effective user.
    std::string actor;
    uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no suggested size, so 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        actor = found->pw_name;
    } else {
        actor = "uid " + std::to_string(uid);
    }
    // Adds the caller's name from SUDO_USER, for example "root (sudo by NAME)"; an empty SUDO_USER
    // adds nothing.
    if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo) actor += std::string(" (sudo by ") + sudo + ")";
    return actor;
}

// The command as given, with the passwords of URIs blotted out.
std::string CommandText(const std::vector<std::string_view>& args)
{
    // Arguments are joined with single spaces, so the quoting of the original command line is not
    // kept.
    std::string text;
    for (std::string_view arg : args) {
        std::string word(arg);
        // Each byte inside a password span becomes 'x', so the length and the rest of the URI stay
        // as given.
        for (auto [offset, length] : PasswordSpans(arg)) std::fill_n(word.begin() + offset, length, 'x');
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// The store as the command line names it, ready to read; nullptr after a message on err.
std::unique_ptr<LinkStore> OpenStore(const Invocation& in, std::ostream& err)
{
    // Only one of the two may be given; whichever is given names the database.
    Usage usage(err);
    if (in.Has("--db") && in.Has("--store")) {
        usage("give --db or --store, not both");
        return nullptr;
    }
    std::string database = in.Has("--store") ? in.Value("--store") : in.Value("--db");
    // Only --store is checked for the URI form; a --db value that is a PostgreSQL URI still opens
    // PostgreSQL, because the branch below tests the value, not the option.
    if (in.Has("--store") && !IsPostgresUri(database)) {
        usage("--store needs a postgresql:// URI (an SQLite file goes with --db)");
        return nullptr;
    }
    if ((in.Has("--db") || in.Has("--store")) && database.empty()) {
        usage("--db needs a file");
        return nullptr;
    }
    std::string error;
    std::unique_ptr<LinkStore> store;
    if (IsPostgresUri(database)) {
        PostgresStoreOptions options;
        options.uri = database;
        // A single connection is enough for one command.
        options.connections = 1;
        store = OpenPostgresStore(options, error);
        if (store) {
            // The store connects in the background: a code means nothing before it knows its key.
            auto deadline = std::chrono::steady_clock::now() + kWaitForDatabase;
            // Waits until the store knows its key, or until the deadline: Admin builds its
            // CodeBook from Key() when it is constructed, so reading codes before this point would
            // fail.
            while (store->KeyPending() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (store->KeyPending()) {
                StoreHealth health = store->Health();
                err << "zorvane-shortlink admin: cannot reach " << PostgresStoreName(database) << ": "
                    << (health.problem.empty() ? "no answer" : health.problem) << "\n";
                // Closed before returning, since the caller gets nullptr and cannot close it.
                store->Close();
                return nullptr;
            }
        }
    } else {
        if (database.empty()) {
            // The default file lies under XDG_DATA_HOME or HOME, as DefaultDatabasePath builds it;
            // an unset variable is passed as "".
            const char* xdg = std::getenv("XDG_DATA_HOME");
            const char* home = std::getenv("HOME");
            database = DefaultDatabasePath(xdg ? xdg : "", home ? home : "");
            if (database.empty()) {
                err << "zorvane-shortlink admin: neither XDG_DATA_HOME nor HOME is set; give --db\n";
                return nullptr;
            }
        }
        // Never a new, empty store for a mistyped name.
        std::error_code ec;
        // With an error_code, exists returns false when it cannot tell (for example, a directory
        // that cannot be read), and that gets the same message as a missing file.
        if (!std::filesystem::exists(database, ec)) {
            err << "zorvane-shortlink admin: there is no link store at " << database << "\n";
            return nullptr;
        }
        store = OpenSqliteStore(database, error);
    }
    // error was filled by whichever open call failed.
    if (!store) err << "zorvane-shortlink admin: " << error << "\n";
    return store;
}

// The commands, on an open store.
class Admin {
public:
    // now_ is read once, so every state, expiry and day in one command is judged at the same
    // second.
    Admin(LinkStore& store, const Invocation& in, std::string actor, std::string command, std::ostream& out,
          std::ostream& err)
        : store_(store),
          in_(in),
          actor_(std::move(actor)),
          command_(std::move(command)),
          out_(out),
          err_(err),
          now_(static_cast<UnixSeconds>(std::time(nullptr)))
    {
        // Without a key the store has no CodeBook, and codes are read and written by EncodeCode
        // and DecodeCode instead.
        if (auto key = store.Key()) book_ = std::make_unique<CodeBook>(*key);
    }

    // Parse has already limited the names to kCommands, so anything not matched here is disable,
    // enable, block or expire, which ChangeOne handles.
    int Run()
    {
        std::string_view name = in_.command->name;
        if (name == "show") return Show();
        if (name == "list") return List();
        if (name == "block-host") return BlockHost();
        if (name == "visits") return Visits();
        if (name == "audit") return Audit();
        if (name == "purge") return Purge();
        return ChangeOne();
    }

private:
    // Prints the message and returns kFailed.
    int Fail(const std::string& message)
    {
        err_ << "zorvane-shortlink admin: " << message << "\n";
        return kFailed;
    }

    // The number a code stands for; nullopt after a message, with the exit status in status.
    std::optional<std::int64_t> NumberOf(std::string_view code, int& status)
    {
        // A keyed store reads codes only through the CodeBook; NoLink falls through to the "no
        // such link" message below.
        std::int64_t number = 0;
        if (book_) {
            switch (book_->Number(code, number)) {
            case CodeReading::Number: return number;
            case CodeReading::NoLink: break;
            case CodeReading::CipherFailed: status = Fail("cannot read codes: the cipher failed"); return std::nullopt;
            }
        } else if (auto legacy = DecodeCode(code); legacy && *legacy <= static_cast<std::uint64_t>(INT64_MAX)) {
            // A store without a key has only links from before keys: all are called by their numbers.
            return static_cast<std::int64_t>(*legacy);
        }
        // Reached for a code that the book reads as no link, and, without a key, for a code that
        // does not decode or whose number is above INT64_MAX.
        err_ << "zorvane-shortlink admin: no such link: " << Printable(code) << "\n";
        status = kNoMatch;
        return std::nullopt;
    }

    std::string CodeOf(std::int64_t number) const
    {
        // Without a key, a number is shown as its legacy code.
        if (!book_) return EncodeCode(static_cast<std::uint64_t>(number));
        // A number that the book gives no code for is shown as "#" and the number, for example
        // "#42".
        return book_->Code(number).value_or("#" + std::to_string(number));
    }

    // The link CODE names; false after a message, with the exit status in status.
    bool Find(std::string_view code, StoredLink& link, int& status)
    {
        // Fails with kNoMatch or kFailed already printed, so callers just return status.
        auto number = NumberOf(code, status);
        if (!number) return false;
        switch (store_.Get(*number, link)) {
        // The number comes from the code, not from the store, so later output and changes use the
        // number that was asked for.
        case LookupStatus::Found: link.number = *number; return true;
        case LookupStatus::Missing:
            err_ << "zorvane-shortlink admin: no such link: " << Printable(code) << "\n";
            status = kNoMatch;
            return false;
        case LookupStatus::Failed: status = Fail("cannot read the link store"); return false;
        }
        // Reached only for a status outside the three cases above, and then counts as not found.
        return false;
    }

    std::string StateText(const StoredLink& link) const
    {
        // The state at now_ (an expiry before now_ reads as expired), plus ", purged" when the
        // target was dropped.
        std::string text(LinkStateName(link.StateAt(now_)));
        if (link.purged) text += ", purged";
        return text;
    }

    std::string LinkJson(const StoredLink& link) const
    {
        // One JSON object a link. Unlike the table, the raw target is printed even when the link
        // is purged, and purged is a separate field. An absent expiry is null.
        std::string json = "{\"code\":" + Json(CodeOf(link.number)) + ",\"number\":" + std::to_string(link.number) +
            ",\"domain\":" + Json(link.domain) + ",\"target\":" + Json(link.target) +
            ",\"purged\":" + (link.purged ? "true" : "false") + ",\"host\":" + Json(link.host) +
            ",\"state\":" + Json(LinkStateName(link.StateAt(now_))) + ",\"reason\":" + Json(link.reason) +
            ",\"created\":" + Json(TimeText(link.created)) + ",\"changed\":" + Json(TimeText(link.changed)) +
            ",\"expires\":" + (link.expires ? Json(TimeText(*link.expires)) : std::string("null")) +
            ",\"visits\":" + std::to_string(link.visits) + ",\"bots\":" + std::to_string(link.bots) + "}";
        return json;
    }

    int Show()
    {
        StoredLink link;
        int status = kDone;
        if (!Find(in_.argument, link, status)) return status;
        if (in_.Has("--json")) {
            out_ << LinkJson(link) << "\n";
            return kDone;
        }
        // Two-column table of name and value. A purged link's target is replaced by "(purged)",
        // and stored texts are escaped for the terminal.
        PrintTable(out_,
                   {
                       {"code", CodeOf(link.number)},
                       {"number", std::to_string(link.number)},
                       {"domain", Printable(link.domain)},
                       {"target", link.purged ? "(purged)" : Printable(DisplayTarget(link.target))},
                       {"host", Printable(link.host)},
                       {"state", StateText(link)},
                       {"reason", Printable(link.reason)},
                       {"created", TimeText(link.created)},
                       {"changed", TimeText(link.changed)},
                       {"expires", link.expires ? TimeText(*link.expires) : "never"},
                       {"visits", std::to_string(link.visits) + " (bots " + std::to_string(link.bots) + ")"},
                   });
        return kDone;
    }

    int List()
    {
        LinkQuery query;
        query.now = now_;
        query.domain = in_.Value("--domain");
        Usage usage(err_);
        // The host is normalised first, so the query holds the same form as the stored hosts.
        if (in_.Has("--host") && !NormalHost(in_.Value("--host"), query.host)) {
            return usage("--host: not a host name: " + Printable(in_.Value("--host")));
        }
        if (in_.Has("--state")) {
            LinkState state;
            if (!ParseLinkState(in_.Value("--state"), state)) {
                return usage("--state takes active, disabled, blocked or expired");
            }
            query.state = state;
        }
        query.limit = kDefaultListLimit;
        if (in_.Has("--limit")) {
            auto limit = Number(in_.Value("--limit"), 1, kMaxRows);
            if (!limit) return usage("--limit takes a number from 1 to " + std::to_string(kMaxRows));
            query.limit = static_cast<int>(*limit);
        }
        // --after names the last link of the previous page by its code. The query then asks for
        // numbers before it, which continues the newest-first order.
        if (in_.Has("--after")) {
            StoredLink after;
            int status = kDone;
            if (!Find(in_.Value("--after"), after, status)) return status;
            query.before = after.number;
        }
        std::vector<StoredLink> links;
        std::string error;
        // The store's message is printed as is.
        if (!store_.List(query, links, error)) return Fail(error);
        if (in_.Has("--json")) {
            out_ << "[";
            // Each object on its own line after "[", and the closing bracket on its own line; an
            // empty list prints "[]".
            for (std::size_t i = 0; i < links.size(); ++i) out_ << (i ? ",\n" : "\n") << LinkJson(links[i]);
            out_ << (links.empty() ? "]\n" : "\n]\n");
            return kDone;
        }
        if (links.empty()) {
            out_ << "no links\n";
            return kDone;
        }
        std::vector<std::vector<std::string>> rows = {{"CODE", "STATE", "CREATED", "VISITS", "DOMAIN", "TARGET"}};
        for (const StoredLink& link : links) {
            rows.push_back({CodeOf(link.number), StateText(link), TimeText(link.created), std::to_string(link.visits),
                            Printable(link.domain), link.purged ? "(purged)" : Printable(DisplayTarget(link.target))});
        }
        PrintTable(out_, rows);
        // A full page prints the continuation hint. When exactly limit links were left, the next
        // page will be empty.
        if (static_cast<int>(links.size()) == query.limit) {
            out_ << "more: --after " << CodeOf(links.back().number) << "\n";
        }
        return kDone;
    }

    // Fills what every change records: the time, who ran it, the command line with its passwords
    // blotted out, and --reason ("" when not given).
    LinkChange NewChange(LinkChange::Kind kind) const
    {
        LinkChange change;
        change.kind = kind;
        change.now = now_;
        change.actor = actor_;
        change.command = command_;
        change.reason = in_.Value("--reason");
        return change;
    }

    // disable, enable, block, expire: one link.
    int ChangeOne()
    {
        std::string_view name = in_.command->name;
        Usage usage(err_);
        // Run sends only these four commands here, so the last branch is expire.
        LinkChange change = NewChange(name == "disable"      ? LinkChange::Kind::Disable
                                          : name == "enable" ? LinkChange::Kind::Enable
                                          : name == "block"  ? LinkChange::Kind::Block
                                                             : LinkChange::Kind::Expire);
        // block without --reason, or with --reason="", is a usage error; disable accepts an empty
        // reason.
        if (name == "block" && change.reason.empty()) return usage("block needs --reason TEXT");
        if (name == "expire") {
            // Checked before the link is looked up, so a bad option exits with 2 even for a code
            // that names no link.
            if (in_.Has("--at") && in_.Has("--in")) return usage("give --at or --in, not both");
            // The default when neither --at nor --in is given: the link expires at now_.
            change.expires = now_;
            if (in_.Has("--at")) {
                change.expires = ParseDate(in_.Value("--at"));
                if (!change.expires) return usage("--at takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
            } else if (in_.Has("--in")) {
                auto days = Number(in_.Value("--in"), 0, kMaxDays);
                if (!days) return usage("--in takes a number of days from 0 to " + std::to_string(kMaxDays));
                // For example, --in 7 gives now_ + 604800; --in 0 is the same as now.
                change.expires = now_ + *days * 86400;
            }
        }
        StoredLink link;
        int status = kDone;
        if (!Find(in_.argument, link, status)) return status;
        change.number = link.number;
        std::string error;
        // nullopt means the store failed; otherwise the count of links changed, which is 0 when
        // the link was already in the state that was asked for.
        auto changed = store_.Apply(change, error);
        if (!changed) return Fail(error);
        std::string code = CodeOf(link.number);
        if (*changed == 0) {
            // Prints the state as read before Apply, which is unchanged since nothing changed.
            out_ << code << ": no change (" << StateText(link)
                 << (link.expires ? ", expires " + TimeText(*link.expires) : std::string()) << ")\n";
            return kDone;
        }
        if (name == "expire") {
            // Prints the expiry that was asked for, which may be in the past.
            out_ << code << ": expires " << TimeText(*change.expires) << "\n";
        } else {
            out_ << code << ": " << (name == "disable" ? "disabled" : name == "enable" ? "active" : "blocked") << "\n";
        }
        return kDone;
    }

    int BlockHost()
    {
        Usage usage(err_);
        LinkChange change = NewChange(LinkChange::Kind::BlockHost);
        // The host is checked before the reason, and the normalised form is what is stored and
        // printed.
        if (!NormalHost(in_.argument, change.host)) return usage("not a host name: " + Printable(in_.argument));
        if (change.reason.empty()) return usage("block-host needs --reason TEXT");
        std::string error;
        auto changed = store_.Apply(change, error);
        if (!changed) return Fail(error);
        if (*changed == 0) {
            out_ << change.host << ": no change (no link to it or under it left to block)\n";
        } else {
            // The count can exceed one, since every link to the host or to a host under it is
            // blocked.
            out_ << change.host << ": blocked " << *changed << (*changed == 1 ? " link\n" : " links\n");
        }
        return kDone;
    }

    int Visits()
    {
        std::int64_t days = kDefaultDays;
        if (in_.Has("--days")) {
            auto given = Number(in_.Value("--days"), 1, kMaxDays);
            if (!given) return Usage(err_)("--days takes a number from 1 to " + std::to_string(kMaxDays));
            days = *given;
        }
        StoredLink link;
        int status = kDone;
        if (!Find(in_.argument, link, status)) return status;
        UtcDay today = DayOf(now_);
        // The range ends today and includes it: --days 1 covers only today, and the default covers
        // today and the 29 days before it.
        UtcDay from = static_cast<UtcDay>(today - days + 1);
        std::vector<DayVisits> stored;
        if (!store_.VisitsByDay(link.number, from, stored)) return Fail("cannot read the visits by day");
        // Every day of the range, those without visits as 0.
        std::vector<DayVisits> all;
        all.reserve(static_cast<std::size_t>(days));
        auto next = stored.begin();
        // Walks the stored rows once alongside the days, skipping rows before the current day.
        // This finds them all only if VisitsByDay gives them in ascending order, and of two rows
        // for one day only the first is used.
        for (UtcDay day = from; day <= today; ++day) {
            while (next != stored.end() && next->day < day) ++next;
            if (next != stored.end() && next->day == day) {
                all.push_back(*next);
            } else {
                // The other members are value-initialised, so a day with no row prints 0 people
                // and 0 bots.
                all.push_back(DayVisits{.day = day});
            }
        }
        if (in_.Has("--json")) {
            out_ << "{\"code\":" << Json(CodeOf(link.number)) << ",\"days\":[";
            for (std::size_t i = 0; i < all.size(); ++i) {
                out_ << (i ? ",\n" : "\n") << "{\"day\":\"" << DayText(all[i].day) << "\",\"people\":" << all[i].people
                     << ",\"bots\":" << all[i].bots << "}";
            }
            out_ << "\n]}\n";
            return kDone;
        }
        std::vector<std::vector<std::string>> rows = {{"DAY", "PEOPLE", "BOTS"}};
        for (const DayVisits& d : all)
            rows.push_back({DayText(d.day), std::to_string(d.people), std::to_string(d.bots)});
        PrintTable(out_, rows);
        return kDone;
    }

    int Audit()
    {
        std::int64_t limit = kDefaultAuditLimit;
        if (in_.Has("--limit")) {
            auto given = Number(in_.Value("--limit"), 1, kMaxRows);
            if (!given) return Usage(err_)("--limit takes a number from 1 to " + std::to_string(kMaxRows));
            limit = *given;
        }
        std::vector<AuditEntry> entries;
        std::string error;
        // The limit is at most kMaxRows, so the cast to int keeps its value.
        if (!store_.Audit(static_cast<int>(limit), std::nullopt, entries, error)) return Fail(error);
        if (in_.Has("--json")) {
            out_ << "[";
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const AuditEntry& e = entries[i];
                out_ << (i ? ",\n" : "\n") << "{\"id\":" << e.id << ",\"at\":" << Json(TimeText(e.at))
                     << ",\"actor\":" << Json(e.actor) << ",\"command\":" << Json(e.command)
                     << ",\"reason\":" << Json(e.reason) << ",\"links\":" << e.links << "}";
            }
            out_ << (entries.empty() ? "]\n" : "\n]\n");
            return kDone;
        }
        if (entries.empty()) {
            out_ << "no changes\n";
            return kDone;
        }
        std::vector<std::vector<std::string>> rows = {{"ID", "AT", "LINKS", "ACTOR", "COMMAND", "REASON"}};
        for (const AuditEntry& e : entries) {
            rows.push_back({std::to_string(e.id), TimeText(e.at), std::to_string(e.links), Printable(e.actor),
                            Printable(e.command), Printable(e.reason)});
        }
        PrintTable(out_, rows);
        return kDone;
    }

    int Purge()
    {
        Usage usage(err_);
        // Unlike the other options, --before is required, and its absence is a usage error.
        if (!in_.Has("--before")) return usage("purge needs --before DATE");
        auto before = ParseDate(in_.Value("--before"));
        if (!before) return usage("--before takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
        LinkChange change = NewChange(LinkChange::Kind::Purge);
        change.before = *before;
        // A dry run still goes through Apply; the store returns the count that would be purged.
        change.dryRun = in_.Has("--dry-run");
        std::string error;
        auto changed = store_.Apply(change, error);
        if (!changed) return Fail(error);
        // The date is printed in full form even when it was given as YYYY-MM-DD, for example
        // 2024-01-01T00:00:00Z.
        out_ << (change.dryRun ? "would purge " : "purged ") << *changed << (*changed == 1 ? " link" : " links")
             << " not active since before " << TimeText(*before) << "\n";
        return kDone;
    }

    LinkStore& store_;
    // A reference: the Invocation must outlive the Admin, as it does in RunAdmin, where the Admin
    // is a temporary.
    const Invocation& in_;
    std::string actor_;
    std::string command_;
    std::ostream& out_;
    std::ostream& err_;
    UnixSeconds now_;
    // Empty when the store had no key at construction; NumberOf and CodeOf branch on it.
    std::unique_ptr<CodeBook> book_;
};

}  // namespace

// Parse, then --help or the store, then one command, then Close. Nothing is opened when parsing
// fails or when --help is given.
int RunAdmin(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err)
{
    Invocation in;
    bool help = false;
    std::string error;
    if (!Parse(args, in, help, error)) return Usage(err)(error);
    if (help) {
        out << kUsage;
        return kDone;
    }
    auto store = OpenStore(in, err);
    if (!store) return kFailed;
    // Actor and CommandText are worked out for every command, though only changes record them.
    int status = Admin(*store, in, Actor(), CommandText(args), out, err).Run();
    // Closed whatever status the command ended with.
    store->Close();
    out.flush();
    return status;
}

}  // namespace zv::shortlink
