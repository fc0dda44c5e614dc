// SPDX-License-Identifier: MIT
// zorvane-shortlink: the short-link service the desktop program asks for its links.

#include "shortlink/activation.h"
#include "shortlink/admin.h"
#include "shortlink/http_server.h"
#include "shortlink/log.h"
#include "shortlink/options.h"
#include "shortlink/service.h"
#include "shortlink/store.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace zv::shortlink;

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "admin") {
        args.erase(args.begin());
        return RunAdmin(args, std::cout, std::cerr);
    }
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        std::cerr << "zorvane-shortlink: " << error << "\nTry 'zorvane-shortlink --help'.\n";
        return 2;
    }
    if (options.help) {
        std::cout << UsageText();
        return 0;
    }
    SetLogLevel(static_cast<LogLevel>(options.logLevel));

    // Passwords in the command line blotted out: other users and the journal read it.
    for (int i = 1; i < argc; ++i) {
        for (auto [offset, length] : PasswordSpans(argv[i])) std::fill_n(argv[i] + offset, length, 'x');
    }

    std::string database = options.database;
    bool postgres = IsPostgresUri(database);
    if (database.empty()) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        database = DefaultDatabasePath(xdg ? xdg : "", home ? home : "");
        if (database.empty()) {
            std::cerr << "zorvane-shortlink: neither XDG_DATA_HOME nor HOME is set; give --db\n";
            return 1;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(database).parent_path(), ec);
        if (ec) {
            std::cerr << "zorvane-shortlink: cannot create the directory of " << database << ": " << ec.message()
                      << "\n";
            return 1;
        }
    }

    // SIGINT, SIGTERM and SIGHUP are taken by sigwait below; every thread started from here on has
    // them blocked. SIGINT and SIGTERM stop; SIGHUP reads the target policy's files again (the log
    // goes to standard error and standard output: there is no file to open again).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A socket handed over by the service manager, or our own.
    std::string address = options.listen;
    int port = 0;
    int listenSocket = InheritedListenSocket(error);
    const bool inherited = listenSocket >= 0;
    if (listenSocket == -2) {
        std::cerr << "zorvane-shortlink: " << error << "\n";
        return 1;
    }
    if (listenSocket >= 0) {
        if (!SocketAddress(listenSocket, address, port)) {
            std::cerr << "zorvane-shortlink: the socket passed by the service manager is not an IPv4 or IPv6 socket\n";
            return 1;
        }
    } else {
        listenSocket = ListenOn(options.listen, options.port, port, error);
        if (listenSocket < 0) {
            std::cerr << "zorvane-shortlink: " << error << "\n";
            return 1;
        }
    }
    if (options.defaultDomain.empty() && IsWildcardAddress(address)) {
        std::cerr << "zorvane-shortlink: listening on every address (" << address
                  << "), the links' domain cannot be known: give --default-domain\n";
        return 2;
    }
    std::unique_ptr<LinkStore> store;
    std::string storeName = database;
    if (postgres) {
        PostgresStoreOptions pg;
        pg.uri = database;
        pg.readUri = options.readDatabase;
        // A reading connection for each thread that may read at once, and one spare.
        pg.connections = (options.threads == 0 ? std::max(2, static_cast<int>(std::thread::hardware_concurrency()))
                                               : options.threads) +
            1;
        store = OpenPostgresStore(pg, error);
        storeName = PostgresStoreName(database);
        if (!options.readDatabase.empty()) storeName += ", replica " + PostgresStoreName(options.readDatabase);
    } else {
        store = OpenSqliteStore(database, error);
    }
    if (!store) {
        std::cerr << "zorvane-shortlink: " << error << "\n";
        return 1;
    }
    ServiceOptions serviceOptions;
    serviceOptions.defaultDomain = options.defaultDomain.empty() ? HostAndPort(address, port) : options.defaultDomain;
    serviceOptions.domains = options.domains;
    serviceOptions.cacheEntries = static_cast<std::size_t>(options.cache);
    serviceOptions.expireAfterDays = options.expireAfterDays;
    serviceOptions.keepVisitDays = options.keepVisitDays;
    serviceOptions.createRate = options.createRate;
    serviceOptions.createBurst = options.createBurst;
    // The policy knows every served domain: a link to any of them would be a link to a link.
    std::vector<std::string> ownDomains = options.domains;
    ownDomains.push_back(serviceOptions.defaultDomain);
    PolicyHolder policy(options.blockTargets, options.allowTargets, ownDomains);
    if (!policy.Load(error)) {
        std::cerr << "zorvane-shortlink: " << error << "\n";
        return 2;
    }
    serviceOptions.policy = &policy;
    Service service(*store, std::move(serviceOptions));

    ServerOptions serverOptions;
    serverOptions.threads = options.threads;
    if (serverOptions.threads == 0) {
        serverOptions.threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    }
    serverOptions.headSeconds = options.headTimeout;
    serverOptions.idleSeconds = options.idleTimeout;
    serverOptions.maxConnections = static_cast<unsigned>(options.maxConnections);
    serverOptions.perClient = static_cast<unsigned>(options.perClient);
    serverOptions.accessLog = options.accessLog;
    // The option's text was checked when it was parsed.
    ParseAddressDetail(options.accessLogAddresses, serverOptions.accessLogAddresses);
    for (const std::string& text : options.trustedProxies) {
        AddressRange range;
        if (ParseAddressRange(text, range)) serverOptions.trusted.Add(range);
    }
    serverOptions.proxyProtocol = options.proxyProtocol;
    serverOptions.sharedSocket = inherited;
    // The administration listener: its own socket, a thread and a few connections.
    std::unique_ptr<HttpServer> admin;
    std::string adminText;
    if (!options.adminAddress.empty()) {
        int adminPort = 0;
        int adminSocket = ListenOn(options.adminAddress, options.adminPort, adminPort, error);
        if (adminSocket < 0) {
            std::cerr << "zorvane-shortlink: --admin-listen: " << error << "\n";
            return 1;
        }
        ServerOptions adminOptions;
        adminOptions.threads = 1;
        adminOptions.maxConnections = 64;
        adminOptions.perClient = 16;
        adminOptions.headSeconds = options.headTimeout;
        adminOptions.idleSeconds = options.idleTimeout;
        adminOptions.admin = true;
        adminOptions.accessLogAddresses = serverOptions.accessLogAddresses;
        admin = StartHttpServer(service, adminSocket, adminOptions, error);
        if (!admin) {
            std::cerr << "zorvane-shortlink: --admin-listen: " << error << "\n";
            return 1;
        }
        adminText = ", admin http://" + HostAndPort(options.adminAddress, adminPort) + "/";
    }
    auto server = StartHttpServer(service, listenSocket, serverOptions, error);
    if (!server) {
        std::cerr << "zorvane-shortlink: " << error << "\n";
        return 1;
    }
    std::cout << "listening on http://" << HostAndPort(address, port) << "/ (default domain " << service.DefaultDomain()
              << ", database " << storeName << adminText << ")" << std::endl;
    NotifyReady();

    // Until a stop: SIGHUP reloads the policy; with --exit-idle, a quiet time ends the service
    // too (the service manager keeps the listening socket: a connection that comes after the end
    // waits in its queue and starts the service again).
    const auto quiet = std::chrono::seconds(options.exitIdle);
    while (true) {
        int signal = 0;
        if (options.exitIdle == 0) {
            sigwait(&signals, &signal);
        } else {
            timespec step{0, 200 * 1000 * 1000};
            signal = sigtimedwait(&signals, nullptr, &step);
        }
        if (signal == SIGHUP) {
            std::string reloadError;
            if (policy.Load(reloadError)) {
                const TargetPolicy& now = policy.Current();
                Log(LogLevel::Notice,
                    "target policy read again: " + std::to_string(now.BlockedHosts()) + " blocked hosts, " +
                        (now.HasAllowList() ? std::to_string(now.AllowedHosts()) + " allowed hosts"
                                            : std::string("no allow list")));
            } else {
                Log(LogLevel::Error, "target policy not read again, the old one stays: " + reloadError);
            }
            continue;
        }
        if (signal > 0) break;
        if (options.exitIdle != 0 && server->QuietFor(quiet)) {
            std::cout << "no connection for " << options.exitIdle << " s: stopping" << std::endl;
            break;
        }
    }
    NotifyStopping();
    server->Stop();
    if (admin) admin->Stop();
    service.Stop();
    std::cout << "stopped" << std::endl;
    return 0;
}
