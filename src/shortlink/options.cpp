#include "shortlink/options.h"

#include "shortlink/link_text.h"

#include <charconv>

namespace zv::shortlink {
namespace {

bool ParseInt(std::string_view text, int low, int high, int& out)
{
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

bool AddDomains(std::string_view list, std::vector<std::string>& out, std::string& error)
{
    while (true) {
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

}  // namespace

bool ParseOptions(const std::vector<std::string_view>& args, Options& out, std::string& error)
{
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
        if (name == "--help" || name == "-h") {
            out.help = true;
            continue;
        }
        if (name == "--access-log") {
            out.accessLog = true;
            continue;
        }
        bool known = name == "--listen" || name == "--port" || name == "--db" || name == "--store" ||
            name == "--read-store" || name == "--domain" || name == "--default-domain" || name == "--threads" ||
            name == "--cache" || name == "--exit-idle" || name == "--head-timeout" || name == "--idle-timeout" ||
            name == "--max-connections" || name == "--per-client";
        if (!known) {
            error = "unknown option: " + std::string(arg);
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error = "option " + std::string(name) + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (name == "--listen") {
            if (value.empty()) {
                error = "--listen needs an address";
                return false;
            }
            out.listen = std::string(value);
        } else if (name == "--port") {
            if (!ParseInt(value, 0, 65535, out.port)) {
                error = "not a port: " + std::string(value);
                return false;
            }
        } else if (name == "--db" || name == "--store") {
            if (value.empty() || (name == "--store" && !IsPostgresUri(value))) {
                error = name == "--db" ? "--db needs a file name or a postgresql:// URI"
                                       : "--store needs a postgresql:// URI (an SQLite file goes with --db)";
                return false;
            }
            if (!out.database.empty()) {
                error = "give one database: --db or --store, once";
                return false;
            }
            out.database = std::string(value);
        } else if (name == "--read-store") {
            if (!IsPostgresUri(value)) {
                error = "--read-store needs a postgresql:// URI";
                return false;
            }
            out.readDatabase = std::string(value);
        } else if (name == "--domain") {
            if (!AddDomains(value, out.domains, error)) return false;
        } else if (name == "--default-domain") {
            if (!IsDomainName(value)) {
                error = "not a domain name: \"" + std::string(value) + "\"";
                return false;
            }
            out.defaultDomain = std::string(value);
        } else if (name == "--cache") {
            int entries = 0;
            if (!ParseInt(value, 0, 100000000, entries)) {
                error = "--cache needs a number from 0 to 100000000";
                return false;
            }
            out.cache = entries;
        } else if (name == "--exit-idle") {
            if (!ParseInt(value, 0, 86400 * 365, out.exitIdle)) {
                error = "--exit-idle needs a number of seconds from 0 to 31536000";
                return false;
            }
        } else if (name == "--head-timeout") {
            if (!ParseInt(value, 1, 3600, out.headTimeout)) {
                error = "--head-timeout needs a number of seconds from 1 to 3600";
                return false;
            }
        } else if (name == "--idle-timeout") {
            if (!ParseInt(value, 1, 3600, out.idleTimeout)) {
                error = "--idle-timeout needs a number of seconds from 1 to 3600";
                return false;
            }
        } else if (name == "--max-connections") {
            if (!ParseInt(value, 1, 1000000, out.maxConnections)) {
                error = "--max-connections needs a number from 1 to 1000000";
                return false;
            }
        } else if (name == "--per-client") {
            if (!ParseInt(value, 1, 1000000, out.perClient)) {
                error = "--per-client needs a number from 1 to 1000000";
                return false;
            }
        } else if (name == "--threads") {
            if (!ParseInt(value, 1, 256, out.threads)) {
                error = "--threads needs a number from 1 to 256";
                return false;
            }
        }
    }
    if (!out.readDatabase.empty() && !IsPostgresUri(out.database)) {
        error = "--read-store needs a PostgreSQL database (--store postgresql://...) to read for";
        return false;
    }
    if (out.perClient > out.maxConnections) {
        error = "--per-client cannot be more than --max-connections";
        return false;
    }
    return true;
}

std::string UsageText()
{
    return "Usage: zorvane-shortlink [OPTION]...\n"
           "Short-link service: GET /app/urlzip/box/json.php?url=TARGET&type=DOMAIN answers\n"
           "({\"url\":\"http://DOMAIN/CODE\"}); GET /CODE redirects to TARGET; GET /CODE+ shows it.\n"
           "\n"
           "  --listen ADDR          address to listen on (default 127.0.0.1; IPv6 allowed)\n"
           "  --port N               port to listen on (default 47180; 0 picks a free one)\n"
           "  --db FILE              SQLite database (default $XDG_DATA_HOME/zorvane/shortlink.db,\n"
           "                         or ~/.local/share/zorvane/shortlink.db)\n"
           "  --store URI            a PostgreSQL database instead (postgresql://USER@HOST:PORT/DB?...,\n"
           "                         libpq's URI with its TLS and other parameters; what it leaves\n"
           "                         out comes from the PG* environment variables, a password best\n"
           "                         from PGPASSFILE or ~/.pgpass); several front ends may share it.\n"
           "                         The tables go to the schema zorvane_shortlink, made and upgraded\n"
           "                         by the service. --db takes such a URI as well\n"
           "  --read-store URI       a streaming replica of that database for redirects and pages;\n"
           "                         what it does not have yet is read from the primary\n"
           "  --domain D[,D...]      a domain to serve (host or host:port); may be repeated\n"
           "  --default-domain D     domain for requests without a type (default: the listen\n"
           "                         address and port, e.g. 127.0.0.1:47180; needed when listening\n"
           "                         on a wildcard address such as 0.0.0.0 or ::)\n"
           "                         A link answers only under the domain it was made for; a type\n"
           "                         that names no served domain is refused (400).\n"
           "  --threads N            threads serving HTTP (default: one per processor, at least 2)\n"
           "  --head-timeout S       seconds a request head may take from the connection's start or\n"
           "                         its previous answer, however slowly it comes (default 10)\n"
           "  --idle-timeout S       seconds a connection may stay silent (default 30)\n"
           "  --max-connections N    connections open at once (default 10000)\n"
           "  --per-client N         connections open at once from one client address (default 64);\n"
           "                         more are closed at once, leaving room for everybody else\n"
           "  --access-log           one line per request on standard output (logfmt: time, client,\n"
           "                         method, path, status, us)\n"
           "  --cache N              link targets kept in memory for redirects (default 100000,\n"
           "                         about 100 bytes each; 0 reads every redirect from the database)\n"
           "  --exit-idle SECONDS    end after SECONDS without any connection, once everything\n"
           "                         is on disk (default 0: never); for socket activation\n"
           "  -h, --help             show this help and exit\n"
           "\n"
           "Prints \"listening on http://ADDR:PORT/\" on standard output once it accepts requests.\n"
           "Started by systemd with a listening socket (socket activation), it serves that socket\n"
           "and --listen and --port are not used.\n"
           "GET /healthz answers 200 when the database reads and writes, else 503 naming what\n"
           "fails; GET /metrics gives counters in the Prometheus text format.\n"
           "A database that cannot be written (read-only, full disk, a server out of reach) is\n"
           "served read-only as far as it can be read: links are followed, new ones are refused\n"
           "(503) until writing works again. Problems are logged on standard error.\n"
           "SIGTERM, SIGINT or SIGHUP stops it: no new connections, every request received is\n"
           "answered, the visit counts are written, then it ends.\n";
}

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
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::size_t colon = authority.substr(0, at).find(':');
        if (colon != std::string_view::npos && colon + 1 < at) spans.emplace_back(start + colon + 1, at - colon - 1);
    }
    std::size_t query = arg.find('?', start);
    while (query != std::string_view::npos && query + 1 < arg.size()) {
        std::size_t from = query + 1;
        std::size_t amp = arg.find('&', from);
        std::string_view pair = arg.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
        if (pair.starts_with("password=") && pair.size() > 9) spans.emplace_back(from + 9, pair.size() - 9);
        query = amp;
    }
    return spans;
}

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
