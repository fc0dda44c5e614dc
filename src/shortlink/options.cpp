// SPDX-License-Identifier: MIT
#include "shortlink/options.h"

#include "shortlink/client_address.h"
#include "shortlink/link_text.h"

#include <charconv>
#include <iterator>

namespace zv::shortlink {
namespace {

// Splits a comma list and checks each piece with IsDomainName. For example, "x.test,y.test" adds
// two entries. On a bad piece, the pieces before it are already in out when false is returned.
bool AddDomains(std::string_view list, std::vector<std::string>& out, std::string& error)
{
    while (true) {
        // With no comma left, comma is npos, so substr takes the rest of the list and this is the
        // last round.
        std::size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        if (!IsDomainName(one)) {
            error = "not a domain name: \"" + std::string(one) + "\"";
            return false;
        }
        out.emplace_back(one);
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// One option: how it is written, what it takes and what --help says of it. An option takes one
// of: a number into an int member (within [low, high]), a switch into a bool member, or a text
// that its own function checks and keeps.
struct OptionSpec {
    std::string_view name = {};  // "--port"
    std::string_view alias = {};  // "-h", or empty
    std::string_view valueName = {};  // "N"; empty: a switch (--name, --name=yes, --name=no)
    // Set for an option that takes a number. ParseOptions checks flag first, then number, and
    // calls text otherwise.
    int Options::*number = nullptr;
    // Inclusive bounds: ParseNumber enforces them, and UsageText prints them as "N from LOW to
    // HIGH".
    long low = 0;
    long high = 0;
    bool Options::*flag = nullptr;
    // Gets the value text. On refusal it fills error and returns false, and ParseOptions passes
    // that straight back.
    bool (*text)(std::string_view value, Options& out, std::string& error) = nullptr;
    bool repeatable = false;  // else giving it twice is a mistake
    std::string_view help = {};  // lines after the first indented by the usage text
};

// Only emptiness is checked here. Giving --listen twice is refused by ParseOptions because it is
// not repeatable.
bool TakeListen(std::string_view value, Options& out, std::string& error)
{
    if (value.empty()) {
        error = "--listen needs an address";
        return false;
    }
    out.listen = std::string(value);
    return true;
}

// --db and --store both write out.database, so a second one of either kind is refused here. This
// relies on out.database being empty when parsing starts.
bool TakeDatabase(std::string_view value, Options& out, std::string& error)
{
    if (value.empty()) {
        error = "--db needs a file name or a postgresql:// URI";
        return false;
    }
    if (!out.database.empty()) {
        error = "give one database: --db or --store, once";
        return false;
    }
    out.database = std::string(value);
    return true;
}

// Accepts only a PostgreSQL URI, then shares the --db path, so --store after --db (or before it)
// fails as a second database.
bool TakeStore(std::string_view value, Options& out, std::string& error)
{
    if (!IsPostgresUri(value)) {
        error = "--store needs a postgresql:// URI (an SQLite file goes with --db)";
        return false;
    }
    return TakeDatabase(value, out, error);
}

// Splits at the last colon, so a bracketed IPv6 host keeps its own colons. For example,
// "[::1]:47181" gives host "::1" and port 47181. "::1:47181" without brackets leaves a host
// containing ':', which is cleared and so refused. Port 0 passes.
bool TakeAdminListen(std::string_view value, Options& out, std::string& error)
{
    // ADDRESS:PORT, an IPv6 address in brackets.
    std::size_t colon = value.rfind(':');
    std::string_view host = colon == std::string_view::npos ? std::string_view() : value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        host = {};
    }
    int port = 0;
    std::string_view portText = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    // from_chars refuses an empty text, a sign or a leading space. The end check also refuses
    // trailing characters, as in "80x".
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (host.empty() || portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 ||
        port > 65535) {
        error = "--admin-listen needs ADDRESS:PORT (e.g. 127.0.0.1:47181 or [::1]:47181), not \"" + std::string(value) +
            "\"";
        return false;
    }
    out.adminAddress = std::string(host);
    out.adminPort = port;
    return true;
}

// The range is parsed only to check it. The original text is what gets kept.
bool TakeTrustedProxy(std::string_view value, Options& out, std::string& error)
{
    AddressRange range;
    if (!ParseAddressRange(value, range)) {
        error = "--trusted-proxy needs ADDRESS or ADDRESS/PREFIX (e.g. 10.0.0.0/8 or ::1), not \"" +
            std::string(value) + "\"";
        return false;
    }
    out.trustedProxies.emplace_back(value);
    return true;
}

// Whether a primary PostgreSQL store is also given is checked after all arguments, since either
// may come first.
bool TakeReadStore(std::string_view value, Options& out, std::string& error)
{
    if (!IsPostgresUri(value)) {
        error = "--read-store needs a postgresql:// URI";
        return false;
    }
    out.readDatabase = std::string(value);
    return true;
}

// --domain is repeatable, so each use appends to out.domains rather than replacing it.
bool TakeDomains(std::string_view value, Options& out, std::string& error)
{
    return AddDomains(value, out.domains, error);
}

bool TakeDefaultDomain(std::string_view value, Options& out, std::string& error)
{
    if (!IsDomainName(value)) {
        error = "not a domain name: \"" + std::string(value) + "\"";
        return false;
    }
    out.defaultDomain = std::string(value);
    return true;
}

// Maps the names in order to 3 through 7: error 3, warning 4, notice 5, info 6, debug 7.
bool TakeLogLevel(std::string_view value, Options& out, std::string& error)
{
    static constexpr std::string_view kNames[] = {"error", "warning", "notice", "info", "debug"};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (value == kNames[i]) {
            out.logLevel = static_cast<int>(3 + i);
            return true;
        }
    }
    error = "--log-level takes error, warning, notice, info or debug, not \"" + std::string(value) + "\"";
    return false;
}

// Keeps the word itself, one of the three accepted.
bool TakeAccessLogAddresses(std::string_view value, Options& out, std::string& error)
{
    if (value != "full" && value != "short" && value != "none") {
        error = "--access-log-addresses takes full, short or none, not \"" + std::string(value) + "\"";
        return false;
    }
    out.accessLogAddresses = std::string(value);
    return true;
}

// Shared by the two file options; option is used only to name it in the error.
bool TakeFile(std::string_view option, std::string_view value, std::string& into, std::string& error)
{
    if (value.empty()) {
        error = std::string(option) + " needs a file name";
        return false;
    }
    into = std::string(value);
    return true;
}

bool TakeBlockTargets(std::string_view value, Options& out, std::string& error)
{
    return TakeFile("--block-targets", value, out.blockTargets, error);
}

bool TakeAllowTargets(std::string_view value, Options& out, std::string& error)
{
    return TakeFile("--allow-targets", value, out.allowTargets, error);
}

// N/MINUTE, or N alone: creations a minute.
bool TakeCreateRate(std::string_view value, Options& out, std::string& error)
{
    std::string_view number = value;
    // 7 is the length of "/minute".
    if (number.ends_with("/minute")) number.remove_suffix(7);
    long rate = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), rate);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || rate < 0 || rate > 1000000) {
        error = "--create-rate needs N/minute (0 to 1000000; 0: no limit), not \"" + std::string(value) + "\"";
        return false;
    }
    out.createRate = static_cast<int>(rate);
    return true;
}

// Seconds in a 365-day year (31,536,000), the upper bound of --exit-idle. It still fits the int
// member.
constexpr long kYear = 86400L * 365;

// The order here is the order of --help. Each entry's position also indexes given[] in
// ParseOptions, and FindOption returns the first match.
const OptionSpec kOptions[] = {
    {.name = "--listen",
     .valueName = "ADDR",
     .text = TakeListen,
     .help = "address to listen on (default 127.0.0.1; IPv6 allowed)"},
    {.name = "--port",
     .valueName = "N",
     .number = &Options::port,
     .low = 0,
     .high = 65535,
     .help = "port to listen on (default 47180; 0 picks a free one)"},
    {.name = "--admin-listen",
     .valueName = "ADDR:PORT",
     .text = TakeAdminListen,
     .help = "serve the detailed GET /healthz and GET /metrics here (e.g.\n"
             "127.0.0.1:47181, [::1]:47181; default: nowhere); the public\n"
             "/healthz answers only ok or unavailable, and has no /metrics"},
    {.name = "--db",
     .valueName = "FILE",
     .text = TakeDatabase,
     .help = "SQLite database (default $XDG_DATA_HOME/zorvane/shortlink.db,\n"
             "or ~/.local/share/zorvane/shortlink.db)"},
    {.name = "--store",
     .valueName = "URI",
     .text = TakeStore,
     .help = "a PostgreSQL database instead (postgresql://USER@HOST:PORT/DB?...,\n"
             "libpq's URI with its TLS and other parameters; what it leaves\n"
             "out comes from the PG* environment variables, a password best\n"
             "from PGPASSFILE or ~/.pgpass); several front ends may share it.\n"
             "The tables go to the schema zorvane_shortlink, made and upgraded\n"
             "by the service. --db takes such a URI as well"},
    {.name = "--read-store",
     .valueName = "URI",
     .text = TakeReadStore,
     .help = "a streaming replica of that database for redirects and pages;\n"
             "what it does not have yet is read from the primary"},
    {.name = "--domain",
     .valueName = "D[,D...]",
     .text = TakeDomains,
     .repeatable = true,
     .help = "a domain to serve (host or host:port); may be repeated"},
    {.name = "--default-domain",
     .valueName = "D",
     .text = TakeDefaultDomain,
     .help = "domain for requests without a type (default: the listen\n"
             "address and port, e.g. 127.0.0.1:47180; needed when listening\n"
             "on a wildcard address such as 0.0.0.0 or ::)\n"
             "A link answers only under the domain it was made for; a type\n"
             "that names no served domain is refused (400)."},
    {.name = "--threads",
     .valueName = "N",
     .number = &Options::threads,
     .low = 1,
     .high = 256,
     .help = "threads serving HTTP (default: one per processor, at least 2)"},
    {.name = "--head-timeout",
     .valueName = "S",
     .number = &Options::headTimeout,
     .low = 1,
     .high = 3600,
     .help = "seconds a request head may take, however slowly it comes: from\n"
             "the connection's start, or from its first byte after an answer\n"
             "(default 10)"},
    {.name = "--idle-timeout",
     .valueName = "S",
     .number = &Options::idleTimeout,
     .low = 1,
     .high = 3600,
     .help = "seconds a connection may wait between an answer and the next\n"
             "request, and stay silent otherwise (default 30)"},
    {.name = "--max-connections",
     .valueName = "N",
     .number = &Options::maxConnections,
     .low = 1,
     .high = 1000000,
     .help = "connections open at once (default 10000)"},
    {.name = "--per-client",
     .valueName = "N",
     .number = &Options::perClient,
     .low = 1,
     .high = 1000000,
     .help = "connections open at once from one client address (default 64);\n"
             "more are closed at once, leaving room for everybody else"},
    {.name = "--trusted-proxy",
     .valueName = "ADDR[/PREFIX]",
     .text = TakeTrustedProxy,
     .repeatable = true,
     .help = "a reverse proxy (or a range of them) whose word on the client is\n"
             "taken: from such a peer the client is the last address of\n"
             "X-Forwarded-For not itself trusted, and the per-client limit, the\n"
             "logs and the metrics use it; from any other peer the header is\n"
             "ignored. May be repeated"},
    {.name = "--proxy-protocol",
     .flag = &Options::proxyProtocol,
     .help = "trusted peers start each connection with a PROXY protocol header\n"
             "(version 1 or 2, as HAProxy or nginx's stream module send it),\n"
             "which names the client; needs --trusted-proxy"},
    {.name = "--access-log",
     .flag = &Options::accessLog,
     .help = "one line per request on standard output (logfmt: time, client,\n"
             "method, path, status, us); --access-log=no: none (the default)"},
    {.name = "--access-log-addresses",
     .valueName = "HOW",
     .text = TakeAccessLogAddresses,
     .help = "client addresses in the access log: short (the default; IPv4\n"
             "to its /24, IPv6 to its /48), full, or none"},
    {.name = "--block-targets",
     .valueName = "FILE",
     .text = TakeBlockTargets,
     .help = "hosts no link may lead to, one a line, each with every host\n"
             "under it; checked when a link is made and on every redirect\n"
             "(410), read again on SIGHUP"},
    {.name = "--allow-targets",
     .valueName = "FILE",
     .text = TakeAllowTargets,
     .help = "the only hosts links may lead to (and hosts under them), one a\n"
             "line; read again on SIGHUP. Links to the service's own domains\n"
             "are refused always"},
    {.name = "--expire-after",
     .valueName = "DAYS",
     .number = &Options::expireAfterDays,
     .low = 0,
     .high = 36500,
     .help = "new links expire DAYS days after they are made and then answer\n"
             "410 (default 0: never)"},
    {.name = "--keep-visit-days",
     .valueName = "DAYS",
     .number = &Options::keepVisitDays,
     .low = 0,
     .high = 36500,
     .help = "visits by day older than DAYS days are dropped; the totals\n"
             "stay (default 0: kept)"},
    {.name = "--create-rate",
     .valueName = "N/minute",
     .text = TakeCreateRate,
     .help = "links one client may make a minute (default 0: no limit); more\n"
             "are answered 429 with Retry-After. Redirects are never limited"},
    {.name = "--create-burst",
     .valueName = "N",
     .number = &Options::createBurst,
     .low = 0,
     .high = 1000000,
     .help = "links one client may make at once after a quiet time (default:\n"
             "as many as --create-rate allows a minute)"},
    {.name = "--log-level",
     .valueName = "LEVEL",
     .text = TakeLogLevel,
     .help = "the least urgent lines logged on standard error: error, warning,\n"
             "notice, info (the default) or debug (each connection's close and why)"},
    {.name = "--cache",
     .valueName = "N",
     .number = &Options::cache,
     .low = 0,
     .high = 100000000,
     .help = "link targets kept in memory for redirects (default 100000,\n"
             "about 100 bytes each; 0 reads every redirect from the database)"},
    {.name = "--exit-idle",
     .valueName = "SECONDS",
     .number = &Options::exitIdle,
     .low = 0,
     .high = kYear,
     .help = "end after SECONDS without any connection, once everything\n"
             "is on disk (default 0: never); for socket activation"},
    {.name = "--help", .alias = "-h", .flag = &Options::help, .repeatable = true, .help = "show this help and exit"},
};

// Parses into a long so the range is checked before narrowing to int. For example, "-1" with low 0
// fails, "08" gives 8, and "+5" or "" is refused by from_chars.
bool ParseNumber(std::string_view text, long low, long high, int& out)
{
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

// The alias test skips empty aliases. Without it, an empty argument would match the first option
// that has no alias.
const OptionSpec* FindOption(std::string_view name)
{
    for (const OptionSpec& spec : kOptions) {
        if (name == spec.name || (!spec.alias.empty() && name == spec.alias)) return &spec;
    }
    return nullptr;
}

}  // namespace

// Only arguments starting with "--" are split at '=', so "-h" never carries a value. A value
// option written without '=' takes the next argument whatever it looks like: "--port --db" reads
// "--db" as the port and fails. Checks between options run after the loop, so argument order does
// not matter to them, and they see whatever defaults the caller put in out.
bool ParseOptions(const std::vector<std::string_view>& args, Options& out, std::string& error)
{
    // One flag per entry of kOptions, used to refuse a non-repeatable option given twice.
    bool given[std::size(kOptions)] = {};
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view name = arg;
        std::string_view value;
        bool hasValue = false;
        if (arg.starts_with("--")) {
            std::size_t eq = arg.find('=');
            if (eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                hasValue = true;
            }
        }
        const OptionSpec* spec = FindOption(name);
        if (!spec) {
            error = "unknown option: " + std::string(arg);
            return false;
        }
        // The pointer difference is the entry's index in kOptions, since FindOption returns a
        // pointer into that array.
        bool& seen = given[spec - kOptions];
        if (seen && !spec->repeatable) {
            error = "option " + std::string(spec->name) + " is given twice";
            return false;
        }
        seen = true;
        // Only "yes", "no" or no value are accepted, so "--access-log=maybe" is an error. The
        // option is still marked as seen.
        if (spec->flag) {
            // A switch never takes the next argument: --name, --name=yes or --name=no.
            if (!hasValue || value == "yes") {
                out.*spec->flag = true;
            } else if (value == "no") {
                out.*spec->flag = false;
            } else {
                error = std::string(spec->name) + " takes yes or no, not \"" + std::string(value) + "\"";
                return false;
            }
            continue;
        }
        // Advances i so the consumed value is not read again as an option.
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error = "option " + std::string(spec->name) + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (spec->number) {
            if (!ParseNumber(value, spec->low, spec->high, out.*spec->number)) {
                error = std::string(spec->name) + " needs a number from " + std::to_string(spec->low) + " to " +
                    std::to_string(spec->high) + ", not \"" + std::string(value) + "\"";
                return false;
            }
        } else if (!spec->text(value, out, error)) {
            return false;
        }
    }
    // Also fails when --db named a file or nothing was given, since out.database is then not a
    // PostgreSQL URI.
    if (!out.readDatabase.empty() && !IsPostgresUri(out.database)) {
        error = "--read-store needs a PostgreSQL database (--store postgresql://...) to read for";
        return false;
    }
    if (out.proxyProtocol && out.trustedProxies.empty()) {
        error = "--proxy-protocol needs --trusted-proxy: the peers whose header is taken";
        return false;
    }
    // Compared after the loop, so --per-client and --max-connections may come in either order, or
    // one may keep its default.
    if (out.perClient > out.maxConnections) {
        error = "--per-client cannot be more than --max-connections";
        return false;
    }
    return true;
}

// The help text starts at column 25. When the option part plus one space does not fit, the help
// starts on the next line. For example, "  --access-log-addresses HOW" is 28 characters, so it
// wraps. "  --port N" is 10 characters, so it is padded with 15 spaces.
std::string UsageText()
{
    constexpr std::size_t kColumn = 25;
    std::string text =
        "Usage: zorvane-shortlink [OPTION]...\n"
        "Short-link service: GET /app/urlzip/box/json.php?url=TARGET&type=DOMAIN answers\n"
        "({\"url\":\"http://DOMAIN/CODE\"}); GET /CODE redirects to TARGET; GET /CODE+ shows it.\n"
        "\n";
    const std::string indent(kColumn, ' ');
    for (const OptionSpec& spec : kOptions) {
        std::string left = "  ";
        if (!spec.alias.empty()) left += std::string(spec.alias) + ", ";
        left += spec.name;
        if (!spec.valueName.empty()) left += " " + std::string(spec.valueName);
        text += left;
        if (left.size() + 1 > kColumn) {
            text += "\n" + indent;
        } else {
            text.append(kColumn - left.size(), ' ');
        }
        // Each '\n' in a help text starts a new line indented to the help column.
        std::string_view help = spec.help;
        while (true) {
            std::size_t newline = help.find('\n');
            text += help.substr(0, newline);
            text += '\n';
            if (newline == std::string_view::npos) break;
            text += indent;
            help.remove_prefix(newline + 1);
        }
        // Number options get an extra line with their range, such as "N from 0 to 65535".
        if (spec.number) {
            text += indent + std::string(spec.valueName) + " from " + std::to_string(spec.low) + " to " +
                std::to_string(spec.high) + "\n";
        }
    }
    text +=
        "\n"
        "Prints \"listening on http://ADDR:PORT/\" on standard output once it accepts requests.\n"
        "Started by systemd with a listening socket (socket activation), it serves that socket\n"
        "and --listen and --port are not used.\n"
        "GET /healthz answers 200 \"ok\" when the database reads and writes, else 503\n"
        "\"unavailable\", and logs why. On --admin-listen, GET /healthz names what fails and\n"
        "GET /metrics gives counters in the Prometheus text format.\n"
        "A database that cannot be written (read-only, full disk, a server out of reach) is\n"
        "served read-only as far as it can be read: links are followed, new ones are refused\n"
        "(503) until writing works again. Problems are logged on standard error.\n"
        "SIGTERM or SIGINT stops it: no new connections, every request received is\n"
        "answered, the visit counts are written, then it ends. SIGHUP reads the files of\n"
        "--block-targets and --allow-targets again.\n"
        "zorvane-shortlink admin COMMAND ... runs an operator's command on the database\n"
        "(zorvane-shortlink admin --help lists them).\n";
    return text;
}

// Matches the scheme case-sensitively, in either spelling.
bool IsPostgresUri(std::string_view text)
{
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view arg)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t scheme = arg.find("postgresql://");
    std::size_t schemeLength = 13;
    if (scheme == std::string_view::npos) {
        scheme = arg.find("postgres://");
        schemeLength = 11;
    }
    if (scheme == std::string_view::npos) return spans;
    std::size_t start = scheme + schemeLength;
    // The authority ends at the path or the query; its user information at its last '@'.
    std::size_t end = arg.find_first_of("/?", start);
    std::string_view authority =
        arg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last '@' is used, so in "u:p@ss@h" the password span covers "p@ss".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::size_t colon = authority.substr(0, at).find(':');
        // colon + 1 < at keeps out an empty password, as in "u:@h".
        if (colon != std::string_view::npos && colon + 1 < at) spans.emplace_back(start + colon + 1, at - colon - 1);
    }
    std::size_t query = arg.find('?', start);
    // Steps through the '&'-separated pairs after the first '?'. A trailing '?' or '&' ends the
    // loop, and an empty value such as "password=" gives no span.
    while (query != std::string_view::npos && query + 1 < arg.size()) {
        std::size_t from = query + 1;
        std::size_t amp = arg.find('&', from);
        std::string_view pair = arg.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
        for (std::string_view key : {"password=", "sslpassword="}) {
            if (pair.starts_with(key) && pair.size() > key.size()) {
                spans.emplace_back(from + key.size(), pair.size() - key.size());
            }
        }
        query = amp;
    }
    return spans;
}

// XDG_DATA_HOME is used only when it is absolute; otherwise HOME plus "/.local/share" is used.
// With neither, the result is empty. For example, "/data/" gives "/data/zorvane/shortlink.db".
std::string DefaultDatabasePath(std::string_view xdgDataHome, std::string_view home)
{
    std::string base;
    if (!xdgDataHome.empty() && xdgDataHome.front() == '/') {
        base = std::string(xdgDataHome);
    } else if (!home.empty()) {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/zorvane/shortlink.db";
}

std::string HostAndPort(std::string_view host, int port)
{
    std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return out + ":" + std::to_string(port);
}

}  // namespace zv::shortlink
