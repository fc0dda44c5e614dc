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
        bool known = name == "--listen" || name == "--port" || name == "--db" || name == "--domain" ||
            name == "--default-domain" || name == "--threads" || name == "--cache" || name == "--exit-idle" ||
            name == "--head-timeout" || name == "--idle-timeout" || name == "--max-connections" ||
            name == "--per-client";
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
        } else if (name == "--db") {
            if (value.empty()) {
                error = "--db needs a file name";
                return false;
            }
            out.database = std::string(value);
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
           "A database that cannot be written (read-only, full disk) is served read-only: links\n"
           "are followed, new ones are refused (503) until writing works again. Problems are\n"
           "logged on standard error.\n"
           "SIGTERM, SIGINT or SIGHUP stops it: no new connections, every request received is\n"
           "answered, the visit counts are written, then it ends.\n";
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
