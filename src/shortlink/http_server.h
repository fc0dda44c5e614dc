// SPDX-License-Identifier: MIT
// The HTTP front of the service.
#pragma once

#include "shortlink/client_address.h"
#include "shortlink/service.h"

#include <chrono>
#include <memory>
#include <string>

namespace zv::shortlink {

// Memory of one connection's request head, in bytes: the request line and the header block
// must fit into it together; a longer request line gets 414, a longer header block 431.
inline constexpr std::size_t kRequestHeadLimit = 32 * 1024;

struct ServerOptions {
    int threads = 2;  // 1: one thread serves everything
    // One deadline for each state of a connection. Reading a head: the head must be complete this
    // long after the connection opened, or after its first byte came when it follows an answer,
    // however slowly it trickles in.
    int headSeconds = 10;
    // Idle between an answer and the next request's first byte: closed after this long. It is
    // also how long a connection may stay silent while its answer goes out.
    int idleSeconds = 30;
    unsigned maxConnections = 10000;
    unsigned perClient = 64;  // open connections from one client address; more are closed at once
    bool accessLog = false;  // one line per request on standard output
    // How much of a client's address the logs write: the access log, the debug log's connection
    // lines and the warnings that name a client.
    AddressDetail accessLogAddresses = AddressDetail::Full;
    bool admin = false;  // the administration listener: requests are marked so for the service
    // Reverse proxies whose word on the client is taken (X-Forwarded-For; the PROXY protocol on a
    // listener with proxyProtocol). A trusted peer has no limit of connections of its own; the
    // clients it names are limited to perClient requests under way each.
    TrustedProxies trusted;
    bool proxyProtocol = false;
    int drainSeconds = 20;  // Stop waits this long at most for the answers under way
    // The listening socket is the service manager's too: connections that come during the stop
    // wait there for the next start instead of being turned away.
    bool sharedSocket = false;
};

class HttpServer {
public:
    virtual ~HttpServer() = default;
    // Closes the listening socket, answers every request received so far (each answer then
    // closes its connection), calls service.StopCreating(), and stops.
    virtual void Stop() = 0;
    // Whether no connection has been open for the last quiet time.
    virtual bool QuietFor(std::chrono::milliseconds quiet) const = 0;
};

// A bound, listening TCP socket on address (IPv4 or IPv6 literal) and port (0: any free one).
// Returns the socket and puts the port in boundPort; -1 with a message in error.
int ListenOn(const std::string& address, int port, int& boundPort, std::string& error);

// The address (IPv4 or IPv6 literal) and port a socket is bound to; false when it has none.
bool SocketAddress(int socket, std::string& address, int& port);

// Whether address is a wildcard address (0.0.0.0, ::), on which every interface is served.
bool IsWildcardAddress(const std::string& address);

// Serves the service on the listening socket, which the server closes when it stops.
std::unique_ptr<HttpServer> StartHttpServer(Service& service, int listenSocket, const ServerOptions& options,
                                            std::string& error);

}  // namespace zv::shortlink
