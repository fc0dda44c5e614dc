// The HTTP front over libmicrohttpd: a pool of worker threads, each with its own epoll loop.
//
// The service needs the request target as the client sent it (the desktop program puts an
// unescaped address into the query), so the raw target is caught by the URI log callback,
// before libmicrohttpd splits and unescapes the arguments. A new link is answered only once the
// store has made it durable: the connection is suspended until then, and the store's writer
// thread resumes it.

#include "shortlink/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace zv::shortlink {
namespace {

// A body on a request is read and dropped, up to this much; more closes the connection.
constexpr std::size_t kMaxIgnoredBody = 1 << 20;

// What one request carries from call to call. The connection holds it through a heap-allocated
// shared_ptr in its request context; an answer under way holds another reference, so the state
// outlives a connection that is closed while the answer is being given.
struct RequestState {
    std::string rawTarget;
    bool started = false;
    std::size_t ignoredBody = 0;
    std::mutex mutex;
    std::optional<Reply> reply;
    bool suspended = false;
};

class MhdServer final : public HttpServer {
public:
    MhdServer(Service& service) : service_(service) {}
    ~MhdServer() override { Stop(); }

    bool Start(int listenSocket, int threads, std::string& error);
    void Stop() override;
    bool QuietFor(std::chrono::milliseconds quiet) const override;

private:
    static void* OnUri(void* cls, const char* uri, MHD_Connection* connection);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode);
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, size_t* uploadSize, void** state);
    static void OnConnection(void* cls, MHD_Connection*, void** socketContext, MHD_ConnectionNotificationCode code);
    static void Log(void* cls, const char* format, va_list args);
    static std::int64_t Now();
    static MHD_Result Send(MHD_Connection* connection, const Reply& reply);

    Service& service_;
    MHD_Daemon* daemon_ = nullptr;
    bool logging_ = true;
    std::atomic<unsigned> open_{0};  // connections open
    std::atomic<std::int64_t> lastClose_{Now()};  // when the last one closed (or the start), in ns
};

std::int64_t MhdServer::Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MhdServer::OnConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code)
{
    auto* self = static_cast<MhdServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        self->open_.fetch_add(1);
    } else {
        self->lastClose_.store(Now());
        self->open_.fetch_sub(1);
    }
}

bool MhdServer::QuietFor(std::chrono::milliseconds quiet) const
{
    // Read in this order: a connection that opens and closes in between moves lastClose_ on.
    if (open_.load() != 0) return false;
    return Now() - lastClose_.load() >= std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
}

void MhdServer::Log(void* cls, const char* format, va_list args)
{
    // Start-up problems are reported; once running, a misbehaving client is no news.
    if (!static_cast<MhdServer*>(cls)->logging_) return;
    std::fputs("zorvane-shortlink: ", stderr);
    std::vfprintf(stderr, format, args);
}

using StateRef = std::shared_ptr<RequestState>;

void* MhdServer::OnUri(void*, const char* uri, MHD_Connection*)
{
    auto* ref = new StateRef(std::make_shared<RequestState>());
    (*ref)->rawTarget = uri ? uri : "";
    return ref;
}

void MhdServer::OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode)
{
    delete static_cast<StateRef*>(*context);
    *context = nullptr;
}

MHD_Result MhdServer::Send(MHD_Connection* connection, const Reply& reply)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    bool ok = true;
    if (!reply.contentType.empty()) {
        ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str()) == MHD_YES;
    }
    for (const auto& [name, value] : reply.headers) {
        // libmicrohttpd refuses values with CR or LF; a refused header fails the whole answer.
        ok = ok && MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
    }
    MHD_Result result = MHD_NO;
    if (ok) {
        result = MHD_queue_response(connection, reply.status, response);
    } else {
        static const char kFailed[] = "internal error\n";
        MHD_Response* failed =
            MHD_create_response_from_buffer(sizeof kFailed - 1, const_cast<char*>(kFailed), MHD_RESPMEM_PERSISTENT);
        if (failed) {
            result = MHD_queue_response(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, failed);
            MHD_destroy_response(failed);
        }
    }
    MHD_destroy_response(response);
    return result;
}

MHD_Result MhdServer::OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                                const char*, size_t* uploadSize, void** context)
{
    auto* self = static_cast<MhdServer*>(cls);
    if (!*context) {
        // Not seen by the URI callback (should not happen): the parsed path is all there is.
        auto* ref = new StateRef(std::make_shared<RequestState>());
        (*ref)->rawTarget = url ? url : "/";
        *context = ref;
    }
    const StateRef& state = *static_cast<StateRef*>(*context);
    if (*uploadSize != 0) {
        // A body is not part of any request here: drop it.
        state->ignoredBody += *uploadSize;
        *uploadSize = 0;
        return state->ignoredBody > kMaxIgnoredBody ? MHD_NO : MHD_YES;
    }
    if (!state->started) {
        state->started = true;
        self->service_.Handle(method, state->rawTarget, [state, connection](Reply reply) {
            bool resume;
            {
                std::lock_guard lock(state->mutex);
                state->reply = std::move(reply);
                resume = state->suspended;
                state->suspended = false;
            }
            // Suspended, the connection waits for this call alone and cannot go away before it.
            if (resume) MHD_resume_connection(connection);
        });
        // Answered on the next call, once the request is complete: an answer queued on the first
        // call would make libmicrohttpd close the connection after it.
        return MHD_YES;
    }
    std::lock_guard lock(state->mutex);
    if (state->reply) return Send(connection, *state->reply);
    // The answer comes from the store's writer thread, which resumes the connection.
    state->suspended = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

bool MhdServer::Start(int listenSocket, int threads, std::string& error)
{
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &MhdServer::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
                               &MhdServer::Log, this, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenSocket),
                               MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(threads), MHD_OPTION_URI_LOG_CALLBACK,
                               &MhdServer::OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::OnCompleted, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &MhdServer::OnConnection, this,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kRequestHeadLimit),
                               MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_CONNECTION_LIMIT, 10000u, MHD_OPTION_END);
    if (!daemon_) {
        error = "the HTTP server did not start";
        return false;
    }
    logging_ = false;
    return true;
}

void MhdServer::Stop()
{
    if (!daemon_) return;
    MHD_quiesce_daemon(daemon_);
    service_.StopCreating();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace

int ListenOn(const std::string& address, int port, int& boundPort, std::string& error)
{
    sockaddr_storage addr{};
    socklen_t length;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        error = "not an IPv4 or IPv6 address: " + address;
        return -1;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 1024) != 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

bool SocketAddress(int socket, std::string& address, int& port)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (bound.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    address = text;
    return true;
}

std::unique_ptr<HttpServer> StartHttpServer(Service& service, int listenSocket, int threads, std::string& error)
{
    auto server = std::make_unique<MhdServer>(service);
    if (!server->Start(listenSocket, threads, error)) return nullptr;
    return server;
}

}  // namespace zv::shortlink
