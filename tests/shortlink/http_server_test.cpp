// SPDX-License-Identifier: MIT
// The HTTP front on loopback over a store in memory: how much of a client's address its logs
// write.

#include "shortlink/http_server.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace zv::shortlink {
namespace {

using namespace std::chrono_literals;

// Standard output and standard error into files while it lives (the request log and the log).
class CapturedOutput {
public:
    CapturedOutput()
    {
        // Flushes the C streams first, so output buffered before the capture still reaches the old
        // targets.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            char path[] = "/tmp/zv-http-server-test-XXXXXX";
            int fd = mkstemp(path);
            paths_[i] = path;
            // Descriptor i + 1 is stdout, then stderr. The original is kept by dup, the temporary
            // file is put in its place, and the file's own descriptor is closed because fd 1 or 2
            // now holds it.
            saved_[i] = dup(i + 1);
            dup2(fd, i + 1);
            close(fd);
        }
    }
    ~CapturedOutput()
    {
        Restore();
        for (const std::string& path : paths_) std::remove(path.c_str());
    }
    // Restores at most once: saved_ set to -1 marks a stream as restored, so the explicit call in
    // the test and the destructor's call do not clash.
    void Restore()
    {
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] < 0) continue;
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            saved_[i] = -1;
        }
    }
    // Reads the file afresh on each call, so a test can poll it while output is still being
    // captured.
    std::string Out() const { return Read(paths_[0]); }
    std::string Err() const { return Read(paths_[1]); }

private:
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string paths_[2];
    int saved_[2] = {-1, -1};
};

// One request on a connection of its own, read to its end; the status line.
std::string Get(int port, const std::string& head)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "no connection";
    }
    // Connection: close makes the server end the connection, which ends the recv loop when recv
    // returns 0.
    std::string request = "GET /healthz HTTP/1.1\r\nHost: s.example\r\n" + head + "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL stops a peer that already closed from raising SIGPIPE in the test process.
    [[maybe_unused]] ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

template <typename F>
bool Eventually(F done)
{
    // Polls for about five seconds, then checks once more, so the result reflects the final state.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

TEST(HttpServer, LogsWriteAsMuchOfTheClientsAddressAsAsked)
{
    struct Case {
        AddressDetail detail;
        std::string forwardedFor;  // from the trusted proxy on loopback; empty: none
        std::string logged;  // the request log's client
        std::string connection;  // the debug log's connection lines' client: the peer
    } cases[] = {
        {AddressDetail::Full, "", "127.0.0.1", "127.0.0.1"},
        {AddressDetail::Short, "", "127.0.0.0/24", "127.0.0.0/24"},
        {AddressDetail::None, "", "-", "-"},
        {AddressDetail::Full, "198.51.100.77", "198.51.100.77", "127.0.0.1"},
        {AddressDetail::Short, "198.51.100.77", "198.51.100.0/24", "127.0.0.0/24"},
        {AddressDetail::Short, "2001:db8:5:6::7", "2001:db8:5::/48", "127.0.0.0/24"},
        {AddressDetail::None, "198.51.100.77", "-", "-"},
    };
    SetLogLevel(LogLevel::Debug);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forwardedFor + " " + c.logged);
        std::string status;
        std::string out, err;
        {
            CapturedOutput captured;
            testing::FakeStore store;
            Service service(store, "s.example", {});
            ServerOptions options;
            options.accessLog = true;
            options.accessLogAddresses = c.detail;
            AddressRange loopback;
            ParseAddressRange("127.0.0.1", loopback);
            // Loopback is the test client's address, so its X-Forwarded-For is honored and the
            // forwarded address becomes the logged client.
            options.trusted.Add(loopback);
            int port = 0;
            std::string error;
            // Port 0 lets the system choose a free port, which ListenOn writes into port.
            int listener = ListenOn("127.0.0.1", 0, port, error);
            auto server = listener >= 0 ? StartHttpServer(service, listener, options, error) : nullptr;
            if (server) {
                status = Get(port, c.forwardedFor.empty() ? "" : "X-Forwarded-For: " + c.forwardedFor + "\r\n");
                // Waits for the request log line, then for the connection's closing line, so
                // neither is lost when capture ends.
                Eventually([&] { return captured.Out().find("status=") != std::string::npos; });
                server->Stop();
                Eventually([&] { return captured.Err().find("connection closed") != std::string::npos; });
            }
            service.Stop();
            // Restores before the output is read and before the fatal assert. A failed start then
            // still stops the service and reports on the real terminal.
            captured.Restore();
            out = captured.Out();
            err = captured.Err();
            ASSERT_TRUE(server) << error;
        }
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        EXPECT_NE(out.find(" client=\"" + c.logged + "\" method=\"GET\" path=\"/healthz\" status=200 "),
                  std::string::npos)
            << out;
        EXPECT_NE(err.find("connection closed: client=\"" + c.connection + "\" "), std::string::npos) << err;
        // No other form of the address shows anywhere.
        if (c.detail != AddressDetail::Full) {
            // With Short or None, neither the peer's nor the forwarded address may appear in full
            // anywhere in either stream.
            EXPECT_EQ((out + err).find("127.0.0.1"), std::string::npos) << out << err;
            EXPECT_EQ((out + err).find("198.51.100.77"), std::string::npos) << out << err;
        }
    }
    SetLogLevel(LogLevel::Info);
}

}  // namespace
}  // namespace zv::shortlink
