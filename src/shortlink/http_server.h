// The HTTP front of the service.
#pragma once

#include "shortlink/service.h"

#include <chrono>
#include <memory>
#include <string>

namespace zv::shortlink {

// Memory of one connection, in bytes: the request line and the header block must fit into it
// together; a longer request line gets 414, a longer header block 431.
inline constexpr std::size_t kRequestHeadLimit = 32 * 1024;

class HttpServer {
public:
    virtual ~HttpServer() = default;
    // Stops accepting, lets the owed answers go out, and stops. Call service.StopCreating() in
    // between as Stop does.
    virtual void Stop() = 0;
    // Whether no connection has been open for the last quiet time.
    virtual bool QuietFor(std::chrono::milliseconds quiet) const = 0;
};

// A bound, listening TCP socket on address (IPv4 or IPv6 literal) and port (0: any free one).
// Returns the socket and puts the port in boundPort; -1 with a message in error.
int ListenOn(const std::string& address, int port, int& boundPort, std::string& error);

// The address (IPv4 or IPv6 literal) and port a socket is bound to; false when it has none.
bool SocketAddress(int socket, std::string& address, int& port);

// Serves the service on the listening socket with threads worker threads.
std::unique_ptr<HttpServer> StartHttpServer(Service& service, int listenSocket, int threads, std::string& error);

}  // namespace zv::shortlink
