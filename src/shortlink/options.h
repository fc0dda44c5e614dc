// SPDX-License-Identifier: MIT
// The command line of zorvane-shortlink.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::shortlink {

struct Options {
    std::string listen = "127.0.0.1";  // IPv4 or IPv6 address to bind
    int port = 47180;  // 0: any free port
    std::string database;  // an SQLite file or a PostgreSQL URI; empty: the default file under the XDG data directory
    std::string adminAddress;  // --admin-listen: empty, or where the detailed health and the metrics are served
    int adminPort = 0;
    std::string readDatabase;  // empty, or a PostgreSQL URI of a replica for reads
    std::vector<std::string> domains;  // served besides the default domain
    std::string defaultDomain;  // empty: the listen address with the port
    int threads = 0;  // 0: one per processor, at least 2
    int cache = 100000;  // targets kept in memory for redirects
    int exitIdle = 0;  // seconds without a connection after which the service ends; 0: never
    int headTimeout = 10;  // seconds a request head may take
    int idleTimeout = 30;  // seconds a connection may stay idle
    int maxConnections = 10000;
    int perClient = 64;  // connections from one client address
    bool accessLog = false;  // one line per request on standard output
    // How the access log writes client addresses: full, short (IPv4 to its /24, IPv6 to its /48)
    // or none.
    std::string accessLogAddresses = "short";
    std::string blockTargets;  // --block-targets: empty, or a file of hosts links may not lead to
    std::string allowTargets;  // --allow-targets: empty, or a file of the only hosts links may lead to
    int expireAfterDays = 0;  // new links expire this many days after they are made; 0: never
    int keepVisitDays = 0;  // visits by day older than this many days are dropped; 0: kept
    int createRate = 0;  // creations a minute from one client; 0: no limit
    int createBurst = 0;  // creations at once from one client; 0: as many as createRate
    std::vector<std::string> trustedProxies;  // ADDRESS/PREFIX: peers whose word on the client is taken
    bool proxyProtocol = false;  // the listener takes a PROXY protocol header from trusted peers
    int logLevel = 6;  // the syslog priority of the least urgent line logged: 3 error ... 7 debug
    bool help = false;
};

// Parses argv[1..]; on a mistake returns false with a message in error.
bool ParseOptions(const std::vector<std::string_view>& args, Options& out, std::string& error);

// Whether text names a PostgreSQL database (a postgresql:// or postgres:// URI) rather than a file.
bool IsPostgresUri(std::string_view text);

// Where passwords stand in an argument holding a PostgreSQL URI (the user information's password,
// password= and sslpassword= parameters), as (offset, length) pairs, so that they can be blotted out of the
// process's command line, which other users and the journal can read.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view arg);

// The usage text for --help.
std::string UsageText();

// $XDG_DATA_HOME/zorvane/shortlink.db when xdgDataHome is an absolute path, otherwise
// home/.local/share/zorvane/shortlink.db; empty when neither is usable.
std::string DefaultDatabasePath(std::string_view xdgDataHome, std::string_view home);

// "host:port", the host bracketed when it is an IPv6 address.
std::string HostAndPort(std::string_view host, int port);

}  // namespace zv::shortlink
