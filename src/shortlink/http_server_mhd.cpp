// SPDX-License-Identifier: MIT
// The HTTP front over libmicrohttpd: a pool of worker threads, each with its own epoll loop.
//
// The service needs the request target as the client sent it (the desktop program puts an
// unescaped address into the query), so the raw target is caught by the URI log callback,
// before libmicrohttpd splits and unescapes the arguments. A new link is answered only once the
// store has made it durable: the connection is suspended until then, and the store's writer
// thread resumes it.
//
// Deadlines: libmicrohttpd's timeout restarts with every byte, so a watchdog keeps one deadline
// for each state of a connection. Reading a head (from the connection's start, or from the first
// data after an answer, which the watchdog learns from the kernel's TCP_INFO): the head
// must be complete within --head-timeout, however slowly it trickles in. Idle between an answer
// and the next request: --idle-timeout. Answering: none of ours; libmicrohttpd's own timeout,
// a little longer than the idle one, closes a connection that stays silent while its answer goes
// out. Each close is logged at debug level with its reason. Connections from one address are
// limited, so that one client cannot take every place.
//
// Stopping: no new connections are accepted; every request received is answered (with
// "Connection: close"), and only once none has come for a moment are the connections closed.

#include "shortlink/http_server.h"

#include "shortlink/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zv::shortlink {
namespace {

// A body on a request is read and dropped, up to this much; more closes the connection.
constexpr std::size_t kMaxIgnoredBody = 1 << 20;
// Memory of a connection beyond the head: the answer's header is built in it. libmicrohttpd
// clears a connection's memory for every request: more costs every request.
constexpr std::size_t kAnswerRoom = 4 * 1024;
// Heads up to the limit and beyond, up to nearly all of this, are answered by the service (414,
// 431); longer ones by libmicrohttpd itself (431, with the head dropped to make room).
// libmicrohttpd 0.9.75 lets a complete head grow into the whole memory, and builds the answer's
// header there too: a head that ends within the last few hundred bytes leaves no room for it, and
// libmicrohttpd would close the connection without a word. Such a head's refusal is written to
// the socket directly (WriteLastReply).
constexpr std::size_t kConnectionMemory = kRequestHeadLimit + kAnswerRoom;
// What an answer needs of the connection's memory, at most: its header block, and the bookkeeping
// of each request header line (kept in the same memory).
constexpr std::size_t kAnswerReserve = 1024;
constexpr std::size_t kPerHeaderLine = 64;
// While stopping: the connections are closed once no request has started for this long. A client
// on a busy machine may take a few hundred milliseconds between its connection and its request.
constexpr auto kDrainQuiet = std::chrono::milliseconds(500);

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When a TCP socket last received data, on the clock of NowNs (to the kernel's few milliseconds);
// 0 when the kernel does not tell.
std::int64_t LastReceived(int fd, std::int64_t now)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
        return 0;
    }
    return now - static_cast<std::int64_t>(info.tcpi_last_data_recv) * 1000000;
}

// The watchdog looks for the next head only on connections idle this long: a client busy with
// requests costs it nothing.
constexpr std::int64_t kIdleLookNs = 200 * 1000000;
// Data received this soon after an answer may still be the answered request's (the kernel's clock
// of the last data is coarse): not taken for the next head's.
constexpr std::int64_t kReceiveMarginNs = 20 * 1000000;

// Why a connection ended, for the debug log.
enum class CloseReason { None, HeadTimeout, IdleTimeout, Silent, ClientOrAnswer, Error, Stopping };

const char* CloseReasonName(CloseReason reason)
{
    switch (reason) {
    case CloseReason::HeadTimeout: return "head-timeout";
    case CloseReason::IdleTimeout: return "idle-timeout";
    case CloseReason::Silent: return "silent-while-answering";
    case CloseReason::Error: return "error";
    case CloseReason::Stopping: return "stopping";
    default: return "client-or-answer";
    }
}

// One connection, as the watchdog and the stop see it; the connection's socket context. Written
// by the connection's own thread only (but for the watchdog's fields), so that requests on
// different threads share no memory that changes with every request.
struct ConnectionRecord {
    MHD_socket fd = MHD_INVALID_SOCKET;
    std::string client;  // the peer's address as text; empty when it has none
    IpAddress peer;
    bool peerTrusted = false;  // a trusted proxy: its requests name their client
    std::int64_t openedNs = 0;
    // The state: reading the first head (headSince set), idle since an answer (idleSince set; the
    // next head is read in this state too), or answering (neither).
    std::atomic<std::int64_t> headSince{0};  // when the first head began; 0: not reading it
    std::atomic<std::int64_t> idleSince{0};  // when the last answer went out; 0: not idle
    std::atomic<bool> inRequest{false};  // a request begun and not yet completed
    std::atomic<std::int64_t> lastRequest{0};  // when the last request began
    CloseReason ended = CloseReason::None;  // how its last request ended (its own thread)
    // The watchdog's own, under the registry's lock.
    std::int64_t watchedIdle = 0;  // the idleSince the fields below belong to
    std::int64_t nextHeadSeen = 0;  // when the next head's first byte was seen; 0: not yet
    CloseReason shutDown = CloseReason::None;  // shut down by the watchdog, and why
};

// What one request carries from call to call. The connection's request context holds one
// reference; an answer under way holds another, so the state outlives a connection that is
// closed while the answer is being given.
struct RequestState {
    std::atomic<int> refs{1};
    std::string rawTarget;
    const char* rawEnd = nullptr;  // where the target ended in libmicrohttpd's buffer
    std::int64_t startNs = 0;
    std::chrono::system_clock::time_point startWall;  // for the access log only
    bool started = false;
    std::size_t ignoredBody = 0;
    std::mutex mutex;
    std::optional<Reply> reply;
    bool suspended = false;
    // For the log and the metrics once it is answered.
    std::string client;  // named by a trusted proxy; empty: the peer
    std::string forwardedKey;  // counted among that client's requests under way
    std::string method;
    unsigned status = 0;
    RequestKind kind = RequestKind::Other;
};

// An answer written straight to the socket, for a connection that libmicrohttpd has no memory left
// to answer on; the connection ends after it. Nothing of this request has been written yet.
void WriteLastReply(int fd, const Reply& reply)
{
    const char* phrase = MHD_get_reason_phrase_for(reply.status);
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + (phrase ? phrase : "") + "\r\n";
    if (reply.contentType) text += std::string("Content-Type: ") + reply.contentType + "\r\n";
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The key of a client in the per-client counts.
std::string KeyOf(const IpAddress& address)
{
    return std::string(reinterpret_cast<const char*>(address.bytes.data()), address.v6 ? 16 : 4);
}

socklen_t SocketAddressOf(const IpAddress& address, std::uint16_t port, sockaddr_storage& out)
{
    out = {};
    if (address.v6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return sizeof *v4;
}

void Release(RequestState* state)
{
    if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

class MhdServer final : public HttpServer {
public:
    MhdServer(Service& service, const ServerOptions& options) : service_(service), options_(options) {}
    ~MhdServer() override { Stop(); }

    bool Start(int listenSocket, std::string& error);
    void Stop() override;
    bool QuietFor(std::chrono::milliseconds quiet) const override;

private:
    static void* OnUri(void* cls, const char* uri, MHD_Connection* connection) noexcept;
    static void OnCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) noexcept;
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, size_t* uploadSize, void** state) noexcept;
    static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) noexcept;
    static void Log(void* cls, const char* format, va_list args) noexcept;
    static MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t length) noexcept;
    // The client a trusted proxy names for this request, and its share of requests under way.
    MHD_Result TakeForwardedClient(MHD_Connection* connection, ConnectionRecord& record, RequestState& state);
    void ForgetForwarded(RequestState& state);
    // The listener of a PROXY protocol listener: reads each trusted peer's header, then hands the
    // connection to libmicrohttpd with the client's address.
    void AcceptProxied();

    // Refuses a head that libmicrohttpd lets through but HTTP does not (state.status set then);
    // puts the Host header's value in host and the first User-Agent's in userAgent.
    MHD_Result CheckHead(MHD_Connection* connection, RequestState& state, const char* version,
                         std::optional<std::string_view>& host, std::string_view& userAgent);
    MHD_Result Send(MHD_Connection* connection, RequestState& state, const Reply& reply);
    static ConnectionRecord* RecordOf(MHD_Connection* connection);
    // Whether a request is under way, or a request or connection began or a connection closed
    // within the last quiet time.
    bool Busy(std::int64_t quietNs);
    void Watch();

    Service& service_;
    ServerOptions options_;
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<bool> running_{false};  // started: what libmicrohttpd says goes to the throttled logs
    ThrottledLog refusedLog_{LogLevel::Warning};
    ThrottledLog troubleLog_{LogLevel::Error};
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> open_{0};  // connections open
    std::atomic<std::int64_t> lastClose_{NowNs()};  // when the last one closed (or the start)
    std::atomic<std::int64_t> lastOpen_{0};  // when the last connection opened

    std::mutex clientsMutex_;
    std::unordered_map<std::string, unsigned> connectionsByClient_;  // from peers not trusted
    std::mutex forwardedMutex_;
    std::unordered_map<std::string, unsigned> requestsByClient_;  // named by trusted proxies
    int listenSocket_ = -1;  // the PROXY protocol listener's (ours, not libmicrohttpd's)
    int acceptorWake_ = -1;
    std::atomic<int> acceptorPhase_{0};  // 0: accepting; 1: quiesce the listener; 2: end
    std::atomic<unsigned> pendingHeaders_{0};
    std::thread acceptor_;

    std::mutex registryMutex_;
    std::unordered_set<ConnectionRecord*> registry_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool stopWatch_ = false;
    std::thread watchdog_;
};

// What libmicrohttpd says, sorted: its messages are its only word on refusals and failed accepts.
// Once running, a refusal and the server's own trouble (descriptors, memory, threads) are logged
// at most once a second each, with the count of those held back; what a misbehaving client
// causes goes to the debug log.
void MhdServer::Log(void* cls, const char* format, va_list args) noexcept
{
    auto* self = static_cast<MhdServer*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!self->running_.load()) {
        zv::shortlink::Log(LogLevel::Error, line);
        return;
    }
    try {
        if (line.starts_with("Server reached connection limit")) {
            // Over --max-connections (libmicrohttpd mostly stops accepting instead: those
            // connections wait in the queue).
            self->service_.Metrics().ConnectionRefused();
            self->refusedLog_.Write("connection refused: over the connection limit (--max-connections)");
        } else if (line.starts_with("Error accepting connection") || line.starts_with("Hit process or system") ||
                   line.find("memory") != std::string_view::npos || line.find("resources") != std::string_view::npos ||
                   line.find("FD_SETSIZE") != std::string_view::npos || line.find("thread") != std::string_view::npos) {
            if (line.starts_with("Error accepting connection")) self->service_.Metrics().AcceptFailed();
            self->troubleLog_.Write("HTTP server: " + std::string(line));
        } else if (LogEnabled(LogLevel::Debug)) {
            zv::shortlink::Log(LogLevel::Debug, "HTTP server: " + std::string(line));
        }
    } catch (...) {}
}

MHD_Result MhdServer::OnAccept(void* cls, const sockaddr* address, socklen_t) noexcept
{
    auto* self = static_cast<MhdServer*>(cls);
    IpAddress client;
    // A trusted proxy carries many clients: their requests are limited, not its connections.
    if (!IpAddressOf(address, client) || self->options_.trusted.Trusts(client)) return MHD_YES;
    try {
        std::lock_guard lock(self->clientsMutex_);
        unsigned& count = self->connectionsByClient_[KeyOf(client)];
        if (count < self->options_.perClient) {
            ++count;
            return MHD_YES;
        }
    } catch (...) {
        return MHD_NO;
    }
    self->service_.Metrics().ConnectionRefused();
    self->refusedLog_.Write("connection refused: over the limit of one client (--per-client)");
    return MHD_NO;
}

MHD_Result MhdServer::TakeForwardedClient(MHD_Connection* connection, ConnectionRecord& record, RequestState& state)
{
    std::vector<std::string_view> forwardedFor;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) noexcept {
            if (key && value && strcasecmp(key, "X-Forwarded-For") == 0) {
                try {
                    static_cast<std::vector<std::string_view>*>(cls)->emplace_back(value);
                } catch (...) {}
            }
            return MHD_YES;
        },
        &forwardedFor);
    IpAddress client = options_.trusted.ClientOf(record.peer, forwardedFor);
    state.client = ToText(client);
    if (client == record.peer) return MHD_YES;
    std::string key = KeyOf(client);
    {
        std::lock_guard lock(forwardedMutex_);
        unsigned& count = requestsByClient_[key];
        if (count < options_.perClient) {
            ++count;
            state.forwardedKey = std::move(key);
            return MHD_YES;
        }
    }
    refusedLog_.Write("request refused: over the limit of one client (--per-client), " +
                      AddressForLog(client, options_.accessLogAddresses) + " through a trusted proxy");
    return Send(connection, state, TextReply(429, "too many requests from this client under way\n"));
}

void MhdServer::ForgetForwarded(RequestState& state)
{
    if (state.forwardedKey.empty()) return;
    std::lock_guard lock(forwardedMutex_);
    auto it = requestsByClient_.find(state.forwardedKey);
    if (it != requestsByClient_.end() && --it->second == 0) requestsByClient_.erase(it);
    state.forwardedKey.clear();
}

ConnectionRecord* MhdServer::RecordOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionRecord*>(info->socket_context) : nullptr;
}

void MhdServer::OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code) noexcept
{
    auto* self = static_cast<MhdServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        self->lastOpen_.store(NowNs());
        self->open_.fetch_add(1);
        self->service_.Metrics().ConnectionOpened();
        auto* record = new (std::nothrow) ConnectionRecord;
        if (!record) return;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            record->fd = info->connect_fd;
        }
        record->openedNs = NowNs();
        record->headSince = record->openedNs;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
            if (IpAddressOf(info->client_addr, record->peer)) {
                record->peerTrusted = self->options_.trusted.Trusts(record->peer);
                try {
                    record->client = ToText(record->peer);
                } catch (...) {}
            }
        }
        *socketContext = record;
        std::lock_guard lock(self->registryMutex_);
        self->registry_.insert(record);
        return;
    }
    // Closed: its place among its client's connections is free again.
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        IpAddress client;
        if (IpAddressOf(info->client_addr, client) && !self->options_.trusted.Trusts(client)) {
            std::lock_guard lock(self->clientsMutex_);
            auto it = self->connectionsByClient_.find(KeyOf(client));
            if (it != self->connectionsByClient_.end() && --it->second == 0) self->connectionsByClient_.erase(it);
        }
    }
    // Forgotten before libmicrohttpd closes the socket, so the watchdog never shuts down a
    // descriptor that has been given to another connection.
    auto* record = static_cast<ConnectionRecord*>(*socketContext);
    if (record) {
        CloseReason reason;
        {
            std::lock_guard lock(self->registryMutex_);
            self->registry_.erase(record);
            reason = record->shutDown;
        }
        if (LogEnabled(LogLevel::Debug)) {
            if (reason == CloseReason::None) reason = self->stopping_.load() ? CloseReason::Stopping : record->ended;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(NowNs() - record->openedNs) / 1e9);
            zv::shortlink::Log(LogLevel::Debug,
                               "connection closed: client=" +
                                   LogValue(AddressForLog(record->client, self->options_.accessLogAddresses)) +
                                   " reason=" + CloseReasonName(reason) + " open_s=" + seconds);
        }
        delete record;
        *socketContext = nullptr;
    }
    self->lastClose_.store(NowNs());
    self->open_.fetch_sub(1);
    self->service_.Metrics().ConnectionClosed();
}

void* MhdServer::OnUri(void* cls, const char* uri, MHD_Connection* connection) noexcept
{
    auto* self = static_cast<MhdServer*>(cls);
    auto* state = new (std::nothrow) RequestState;
    if (!state) return nullptr;
    std::size_t length = uri ? std::strlen(uri) : 0;
    try {
        state->rawTarget.assign(uri ? uri : "", length);
    } catch (...) {
        delete state;
        return nullptr;
    }
    state->rawEnd = uri ? uri + length : nullptr;
    state->startNs = NowNs();
    if (self->options_.accessLog) state->startWall = std::chrono::system_clock::now();
    if (ConnectionRecord* record = RecordOf(connection)) {
        record->lastRequest.store(state->startNs, std::memory_order_relaxed);
        record->inRequest.store(true, std::memory_order_release);
    }
    return state;
}

void MhdServer::OnCompleted(void* cls, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode code) noexcept
{
    auto* self = static_cast<MhdServer*>(cls);
    std::int64_t now = NowNs();
    ConnectionRecord* record = RecordOf(connection);
    if (auto* state = static_cast<RequestState*>(*context)) {
        if (state->status != 0) {
            std::int64_t micros = (now - state->startNs) / 1000;
            self->service_.Metrics().CountRequest(state->kind, state->status, static_cast<double>(micros) / 1e6);
            if (self->options_.accessLog) {
                try {
                    std::string_view client = !state->client.empty() ? std::string_view(state->client)
                        : record                                     ? std::string_view(record->client)
                                                                     : std::string_view();
                    std::string shown = AddressForLog(client, self->options_.accessLogAddresses);
                    WriteOut(
                        AccessLine(state->startWall, shown, state->method, state->rawTarget, state->status, micros));
                } catch (...) {}
            }
        }
        self->ForgetForwarded(*state);
        Release(state);
        *context = nullptr;
    }
    if (record) {
        switch (code) {
        case MHD_REQUEST_TERMINATED_COMPLETED_OK:
        case MHD_REQUEST_TERMINATED_CLIENT_ABORT: record->ended = CloseReason::ClientOrAnswer; break;
        case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: record->ended = CloseReason::Silent; break;
        case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: record->ended = CloseReason::Stopping; break;
        default: record->ended = CloseReason::Error; break;
        }
        // Idle from now on, until the next head's first byte (which the watchdog sees).
        record->headSince.store(0);
        record->idleSince.store(now, std::memory_order_release);
        record->inRequest.store(false, std::memory_order_release);
    }
}

MHD_Result MhdServer::Send(MHD_Connection* connection, RequestState& state, const Reply& reply)
{
    state.status = reply.status;
    state.kind = reply.kind;
    // An empty body (a redirect's) is not copied.
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), reply.body.empty() ? nullptr : const_cast<char*>(reply.body.data()),
        reply.body.empty() ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    bool ok = true;
    if (reply.contentType) {
        ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType) == MHD_YES;
    }
    for (const auto& [name, value] : reply.headers) {
        // libmicrohttpd refuses values with CR or LF; a refused header fails the whole answer.
        ok = ok && MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
    }
    // Stopping: this answer is the connection's last.
    if (ok && stopping_.load()) ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    MHD_Result result = MHD_NO;
    if (ok) {
        result = MHD_queue_response(connection, reply.status, response);
    } else {
        static const char kFailed[] = "internal error\n";
        MHD_Response* failed =
            MHD_create_response_from_buffer(sizeof kFailed - 1, const_cast<char*>(kFailed), MHD_RESPMEM_PERSISTENT);
        if (failed) {
            state.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
            result = MHD_queue_response(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, failed);
            MHD_destroy_response(failed);
        }
    }
    MHD_destroy_response(response);
    return result;
}

// What the checks need of a request's header lines, gathered in one pass over them.
struct HeaderFacts {
    int hosts = 0;
    std::size_t lines = 0;
    const char* host = nullptr;  // the first Host header's value
    const char* userAgent = nullptr;  // the first User-Agent header's value
    std::size_t bytes = 0;  // the header lines' size as received
};

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) noexcept
{
    auto* facts = static_cast<HeaderFacts*>(cls);
    facts->bytes += (key ? std::strlen(key) : 0) + (value ? std::strlen(value) : 0) + 4;
    ++facts->lines;
    if (key && strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0 && facts->hosts++ == 0) facts->host = value;
    if (key && !facts->userAgent && strcasecmp(key, MHD_HTTP_HEADER_USER_AGENT) == 0) facts->userAgent = value;
    return MHD_YES;
}

MHD_Result MhdServer::CheckHead(MHD_Connection* connection, RequestState& state, const char* version,
                                std::optional<std::string_view>& host, std::string_view& userAgent)
{
    // What libmicrohttpd lets through but HTTP does not.
    std::optional<Reply> refusal;
    bool http11 = version && std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
    HeaderFacts facts;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddHeader, &facts);
    int hosts = facts.hosts;
    std::size_t headerBytes = facts.bytes;
    if (facts.host) host = facts.host;
    if (facts.userAgent) userAgent = facts.userAgent;
    std::size_t lineBytes = state.method.size() + state.rawTarget.size() + (version ? std::strlen(version) : 0) + 4;
    // A NUL byte in the target ends the C string libmicrohttpd hands over. The version follows
    // the target in libmicrohttpd's buffer, where the space after the target was overwritten with
    // the string's end: anything but blanks in between is what the NUL cut off.
    bool cut = false;
    if (state.rawEnd && version && *version && version > state.rawEnd &&
        static_cast<std::size_t>(version - state.rawEnd) <= kConnectionMemory) {
        for (const char* p = state.rawEnd + 1; p < version; ++p) cut = cut || (*p != ' ' && *p != '\t' && *p != '\0');
    }
    if (cut) {
        refusal = TextReply(400, "bad request: the request target holds a NUL byte\n");
    } else if (lineBytes > kRequestHeadLimit) {
        refusal = TextReply(414, "request target too long\n");
    } else if (lineBytes + headerBytes > kRequestHeadLimit) {
        refusal = TextReply(431, "request header fields too large\n");
    } else if (hosts > 1 || (http11 && hosts == 0)) {
        refusal = TextReply(400, "bad request: exactly one Host header is needed\n");
    }
    if (!refusal) return MHD_YES;
    const MHD_ConnectionInfo* head = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (head && fd && head->header_size + facts.lines * kPerHeaderLine + kAnswerReserve > kConnectionMemory) {
        // No room left for libmicrohttpd to build the answer in.
        state.status = refusal->status;
        state.kind = refusal->kind;
        WriteLastReply(fd->connect_fd, *refusal);
        return MHD_NO;
    }
    return Send(connection, state, *refusal);
}

MHD_Result MhdServer::OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char*, size_t* uploadSize, void** context) noexcept
{
    auto* self = static_cast<MhdServer*>(cls);
    try {
        if (!*context) {
            // Not seen by the URI callback (should not happen): the parsed path is all there is.
            auto* fresh = new RequestState;
            fresh->startNs = NowNs();
            *context = fresh;
            fresh->rawTarget = url ? url : "/";
        }
        auto* state = static_cast<RequestState*>(*context);
        if (!state->started) {
            // The head is complete: no deadline of ours runs until the answer is out.
            if (ConnectionRecord* record = RecordOf(connection)) {
                record->headSince.store(0);
                record->idleSince.store(0, std::memory_order_release);
            }
        }
        if (*uploadSize != 0) {
            // A body is not part of any request here: drop it.
            state->ignoredBody += *uploadSize;
            *uploadSize = 0;
            return state->ignoredBody > kMaxIgnoredBody ? MHD_NO : MHD_YES;
        }
        if (!state->started) {
            state->started = true;
            state->method = method ? method : "";
            // Refused by HTTP's rules: answered on the next call like everything else.
            std::optional<std::string_view> host;
            std::string_view userAgent;
            MHD_Result checked = self->CheckHead(connection, *state, version, host, userAgent);
            if (state->status != 0) return checked;
            ConnectionRecord* record = RecordOf(connection);
            if (record && record->peerTrusted) {
                checked = self->TakeForwardedClient(connection, *record, *state);
                if (state->status != 0) return checked;
            }
            // The client a trusted proxy named, else the peer. The header values stay in the
            // connection's memory until the request completes.
            std::string_view client = !state->client.empty() ? std::string_view(state->client)
                : record                                     ? std::string_view(record->client)
                                                             : std::string_view();
            Request request{state->method, state->rawTarget, host, self->options_.admin, client, userAgent};
            // The answer owes its reference until it has run (exactly once, Handle promises).
            state->refs.fetch_add(1, std::memory_order_relaxed);
            self->service_.Handle(request, [state, connection](Reply reply) {
                bool resume;
                {
                    std::lock_guard lock(state->mutex);
                    state->reply = std::move(reply);
                    resume = state->suspended;
                    state->suspended = false;
                }
                // Suspended, the connection waits for this call alone and cannot go away before it.
                if (resume) MHD_resume_connection(connection);
                Release(state);
            });
            // Answered on the next call, once the request is complete: an answer queued on the first
            // call would make libmicrohttpd close the connection after it.
            return MHD_YES;
        }
        if (state->status != 0) return MHD_YES;  // a refusal already queued
        std::unique_lock lock(state->mutex);
        if (state->reply) {
            Reply reply = std::move(*state->reply);
            state->reply.reset();
            lock.unlock();
            return self->Send(connection, *state, reply);
        }
        // The answer comes from the store's writer thread, which resumes the connection.
        state->suspended = true;
        MHD_suspend_connection(connection);
        return MHD_YES;
    } catch (...) {
        // Out of memory, most likely: this connection ends; the others go on.
        return MHD_NO;
    }
}

bool MhdServer::QuietFor(std::chrono::milliseconds quiet) const
{
    // Read in this order: a connection that opens and closes in between moves lastClose_ on.
    if (open_.load() != 0) return false;
    return NowNs() - lastClose_.load() >= std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
}

bool MhdServer::Busy(std::int64_t quietNs)
{
    std::int64_t now = NowNs();
    if (pendingHeaders_.load() != 0) return true;
    if (now - lastOpen_.load() < quietNs || now - lastClose_.load() < quietNs) return true;
    std::lock_guard lock(registryMutex_);
    for (const ConnectionRecord* record : registry_) {
        if (record->inRequest.load(std::memory_order_acquire)) return true;
        if (now - record->lastRequest.load(std::memory_order_relaxed) < quietNs) return true;
    }
    return false;
}

void MhdServer::Watch()
{
    const std::int64_t headLimit = static_cast<std::int64_t>(options_.headSeconds) * 1000000000;
    const std::int64_t idleLimit = static_cast<std::int64_t>(options_.idleSeconds) * 1000000000;
    std::unique_lock wait(watchMutex_);
    while (!stopWatch_) {
        watchWake_.wait_for(wait, std::chrono::milliseconds(250));
        std::int64_t now = NowNs();
        std::lock_guard lock(registryMutex_);
        for (ConnectionRecord* record : registry_) {
            if (record->shutDown != CloseReason::None || record->fd == MHD_INVALID_SOCKET) continue;
            CloseReason reason = CloseReason::None;
            std::int64_t head = record->headSince.load();
            std::int64_t idle = record->idleSince.load(std::memory_order_acquire);
            if (head != 0) {
                if (now - head > headLimit) reason = CloseReason::HeadTimeout;
            } else if (idle != 0) {
                if (record->watchedIdle != idle) {
                    record->watchedIdle = idle;
                    record->nextHeadSeen = 0;
                }
                // Data after the answer: the next head is being read, on its own deadline.
                if (record->nextHeadSeen == 0 && now - idle >= kIdleLookNs) {
                    std::int64_t last = LastReceived(record->fd, now);
                    if (last > idle + kReceiveMarginNs) record->nextHeadSeen = last;
                }
                if (record->nextHeadSeen != 0) {
                    if (now - record->nextHeadSeen > headLimit) reason = CloseReason::HeadTimeout;
                } else if (now - idle > idleLimit) {
                    reason = CloseReason::IdleTimeout;
                }
            }
            if (reason != CloseReason::None) {
                // libmicrohttpd sees the end of the stream and closes the connection itself.
                shutdown(record->fd, SHUT_RDWR);
                record->shutDown = reason;
            }
        }
    }
}

void MhdServer::AcceptProxied()
{
    struct Pending {
        std::int64_t deadline = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    std::unordered_map<int, Pending> pending;
    const std::int64_t headLimit = static_cast<std::int64_t>(options_.headSeconds) * 1000000000;
    int poll = epoll_create1(EPOLL_CLOEXEC);
    if (poll < 0) {
        troubleLog_.Write(std::string("PROXY protocol listener: epoll: ") + std::strerror(errno));
        return;
    }
    auto watch = [&](int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        return epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    watch(acceptorWake_, EPOLLIN);
    bool listening = watch(listenSocket_, EPOLLIN);
    std::int64_t listenAgainAt = 0;  // after a failed accept (out of descriptors): a pause

    // Hands the connection over once its header is complete: with the client's address when the
    // header names one, else with the peer's.
    auto handOver = [&](int fd, const sockaddr* address, socklen_t length) {
        epoll_ctl(poll, EPOLL_CTL_DEL, fd, nullptr);
        // On failure libmicrohttpd has closed the socket. The address may be the pending entry's:
        // forgotten only afterwards.
        MHD_add_connection(daemon_, fd, address, length);
        pending.erase(fd);
    };
    auto drop = [&](int fd, const char* why) {
        if (LogEnabled(LogLevel::Debug)) zv::shortlink::Log(LogLevel::Debug, std::string("connection closed: ") + why);
        pending.erase(fd);
        close(fd);
    };
    auto readHeader = [&](int fd) {
        auto it = pending.find(fd);
        if (it == pending.end()) return;
        char bytes[kMaxProxyHeader];
        ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(fd, "reason=closed-in-proxy-header");
            return;
        }
        if (n < 0) return;
        ProxyHeader header;
        ProxyHeaderState state = ParseProxyHeader(std::string_view(bytes, static_cast<std::size_t>(n)), header);
        if (state == ProxyHeaderState::NeedMore && static_cast<std::size_t>(n) < sizeof bytes) return;
        if (state != ProxyHeaderState::Done) {
            drop(fd, "reason=bad-proxy-header");
            return;
        }
        // The header was peeked at: now it is taken off, and HTTP starts right after it.
        std::size_t taken = 0;
        while (taken < header.length) {
            ssize_t got = recv(fd, bytes, header.length - taken, 0);
            if (got <= 0) {
                drop(fd, "reason=closed-in-proxy-header");
                return;
            }
            taken += static_cast<std::size_t>(got);
        }
        if (!header.hasSource) {
            handOver(fd, reinterpret_cast<const sockaddr*>(&it->second.address), it->second.length);
            return;
        }
        sockaddr_storage client;
        socklen_t length = SocketAddressOf(header.source, header.sourcePort, client);
        handOver(fd, reinterpret_cast<const sockaddr*>(&client), length);
    };
    auto acceptAll = [&] {
        while (true) {
            Pending entry;
            entry.length = sizeof entry.address;
            int fd = accept4(listenSocket_, reinterpret_cast<sockaddr*>(&entry.address), &entry.length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                if (errno == ECONNABORTED) continue;
                service_.Metrics().AcceptFailed();
                troubleLog_.Write(std::string("HTTP server: Error accepting connection: ") + std::strerror(errno));
                // The listener is left alone for a moment, instead of being tried again at once.
                epoll_ctl(poll, EPOLL_CTL_DEL, listenSocket_, nullptr);
                listening = false;
                listenAgainAt = NowNs() + 100 * 1000000;
                return;
            }
            IpAddress peer;
            if (!IpAddressOf(reinterpret_cast<const sockaddr*>(&entry.address), peer) ||
                !options_.trusted.Trusts(peer)) {
                // Not trusted: its header, if any, is not taken; HTTP sees it as it is.
                MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr*>(&entry.address), entry.length);
                continue;
            }
            entry.deadline = NowNs() + headLimit;
            pending.emplace(fd, entry);
            if (!watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLET)) {
                drop(fd, "reason=no-room");
                continue;
            }
            readHeader(fd);
        }
    };

    while (true) {
        epoll_event events[64];
        int n = epoll_wait(poll, events, 64, 100);
        int phase = acceptorPhase_.load();
        if (phase == 2) break;
        if (phase == 1 && listenSocket_ >= 0) {
            // Stopping: as for libmicrohttpd's own listener (see Stop), the connections queued
            // already are served, no new ones are taken.
            if (!options_.sharedSocket) {
                sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
                sock_fprog program{1, &dropAll};
                setsockopt(listenSocket_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
            }
            acceptAll();
            epoll_ctl(poll, EPOLL_CTL_DEL, listenSocket_, nullptr);
            close(listenSocket_);
            listenSocket_ = -1;
            listening = false;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == acceptorWake_) {
                std::uint64_t value;
                [[maybe_unused]] ssize_t ignored = read(acceptorWake_, &value, sizeof value);
            } else if (fd == listenSocket_) {
                acceptAll();
            } else {
                readHeader(fd);
            }
        }
        std::int64_t now = NowNs();
        if (!listening && listenSocket_ >= 0 && now >= listenAgainAt) listening = watch(listenSocket_, EPOLLIN);
        for (auto it = pending.begin(); it != pending.end();) {
            int fd = it->first;
            bool late = now > it->second.deadline;
            ++it;
            if (late) drop(fd, "reason=head-timeout (in the PROXY protocol header)");
        }
        pendingHeaders_.store(static_cast<unsigned>(pending.size()));
    }
    for (auto& [fd, entry] : pending) close(fd);
    pendingHeaders_.store(0);
    close(poll);
}

bool MhdServer::Start(int listenSocket, std::string& error)
{
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&MhdServer::Log), this},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&MhdServer::OnUri), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&MhdServer::OnCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&MhdServer::OnConnection), this},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        // Silence while an answer goes out; the watchdog's idle deadline comes first.
        {MHD_OPTION_CONNECTION_TIMEOUT, options_.idleSeconds + 2, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options_.maxConnections), nullptr},
    };
    if (options_.proxyProtocol) {
        // Our own listener reads the PROXY protocol headers first.
        flags |= MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
        listenSocket_ = listenSocket;
        fcntl(listenSocket_, F_SETFL, fcntl(listenSocket_, F_GETFL) | O_NONBLOCK);
        acceptorWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (acceptorWake_ < 0) {
            error = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
    } else {
        items.push_back({MHD_OPTION_LISTEN_SOCKET, listenSocket, nullptr});
    }
    // One thread: libmicrohttpd's own polling thread serves everything; a pool of one is refused.
    if (options_.threads > 1) {
        items.push_back({MHD_OPTION_THREAD_POOL_SIZE, options_.threads, nullptr});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    // The limit of one client's connections is kept by OnAccept, which knows the trusted proxies.
    daemon_ = MHD_start_daemon(flags, 0, &MhdServer::OnAccept, this, &MhdServer::OnRequest, this, MHD_OPTION_ARRAY,
                               items.data(), MHD_OPTION_END);
    if (!daemon_) {
        error = "the HTTP server did not start";
        return false;
    }
    running_ = true;
    watchdog_ = std::thread([this] { Watch(); });
    if (options_.proxyProtocol) acceptor_ = std::thread([this] { AcceptProxied(); });
    return true;
}

void MhdServer::Stop()
{
    if (!daemon_) return;
    // Connections that come from now on are turned away. A service manager that handed the
    // socket over keeps its own copy: there they wait for the next start.
    stopping_ = true;
    MHD_socket listener = MHD_quiesce_daemon(daemon_);
    if (listener != MHD_INVALID_SOCKET) {
        if (!options_.sharedSocket) {
            // Our own socket takes no new connection from here on (their first packets are
            // dropped, and the closed socket refuses the client's next try), so that none can be
            // completed between the last accept below and the close, only to be reset there with
            // its request unanswered.
            sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
            sock_fprog program{1, &dropAll};
            setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
        }
        // Connections the kernel has accepted already were sent before the stop: served too.
        while (true) {
            sockaddr_storage addr{};
            socklen_t length = sizeof addr;
            int fd = accept4(listener, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            // On failure libmicrohttpd has closed the socket.
            MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&addr), length);
        }
        // Our own socket listens no more from here on (the service manager's stays as it is). The
        // descriptor itself stays open until libmicrohttpd has stopped, since its threads may
        // still be taking it out of their polling sets: a descriptor closed now could be given to
        // a connection and taken out in its place.
        if (!options_.sharedSocket) shutdown(listener, SHUT_RDWR);
    }
    auto wakeAcceptor = [this](int phase) {
        acceptorPhase_.store(phase);
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(acceptorWake_, &one, sizeof one);
    };
    if (acceptor_.joinable()) wakeAcceptor(1);
    // Every request received gets its answer: wait until none is under way and none has begun,
    // nor any connection opened or closed, for a moment (a request sent just before the stop is
    // read meanwhile; a connection taken from the queue above has its request still on the way).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.drainSeconds);
    const std::int64_t quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(kDrainQuiet).count();
    while (std::chrono::steady_clock::now() < deadline && Busy(quiet)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (acceptor_.joinable()) {
        wakeAcceptor(2);
        acceptor_.join();
    }
    if (acceptorWake_ >= 0) close(acceptorWake_);
    service_.StopCreating();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listener != MHD_INVALID_SOCKET) close(listener);
    {
        std::lock_guard lock(watchMutex_);
        stopWatch_ = true;
        watchWake_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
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

bool IsWildcardAddress(const std::string& address)
{
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

std::unique_ptr<HttpServer> StartHttpServer(Service& service, int listenSocket, const ServerOptions& options,
                                            std::string& error)
{
    auto server = std::make_unique<MhdServer>(service, options);
    if (!server->Start(listenSocket, error)) return nullptr;
    return server;
}

}  // namespace zv::shortlink
