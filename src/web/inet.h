// SPDX-License-Identifier: MIT
// The HTTP client operations that the web request uses, as WinInet offers them.
//
// win32 (inet_wininet.cpp): WinInet itself.
// linux (inet_curl.cpp): libcurl's multi interface behind the same calls, with WinInet's effects:
//   - the request on the wire is the request line, Host, User-Agent (from Open), then the lines of
//     the header block in their order, each as "Name: value" (names and values trimmed, a later
//     line of the same name replacing an earlier one, lines without ":" and empty lines dropped,
//     CR, LF and CR LF all ending a line); curl adds no line of its own (no default Accept,
//     Expect, Accept-Encoding, Pragma or Proxy-Connection); a POST body goes with the
//     Content-Length line of the block, or with one of its own when the block has none;
//   - no cache is involved (kFlagReload is WinInet's "reload": curl has no cache anyway);
//   - redirects (301, 302, 303, 307, 308) are followed as WinInet does, a POST turning into a
//     GET without body and without its Content-Type and Content-Length lines except after 307
//     and 308; at most kMaxRedirects of them; a user name or password in a Location is dropped;
//     a redirect to any scheme but http and https (file:, ftp: ...) is not followed, as WinInet
//     follows none: the redirect's own answer, headers and body, is the answer;
//   - one process-wide cookie store: every answer's Set-Cookie lines go into it, every request
//     draws on it, and SetCookie injects into it;
//   - Read returns as soon as any body bytes are there, at most the number asked for.
//
// Both: connecting gives up after kConnectTimeoutMs; sending and each wait for answer bytes give
// up after kReceiveTimeoutMs without progress (WinInet waits forever for a silent server under
// Wine; the request handle is given these values explicitly).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zv::inet {

// A handle: an internet session, a connection or a request. Null is no handle.
struct Object;
using Handle = Object*;

constexpr uint16_t kDefaultPort = 0;  // the service's default: 80, or 443 for kFlagSecure
constexpr uint32_t kFlagReload = 0x80000000u;  // INTERNET_FLAG_RELOAD: not from a cache
constexpr uint32_t kFlagSecure = 0x00800000u;  // INTERNET_FLAG_SECURE: TLS, certificate verified
constexpr uint32_t kConnectTimeoutMs = 60000;
constexpr uint32_t kReceiveTimeoutMs = 30000;
constexpr int kMaxRedirects = 100;

// InternetOpenA: proxyList null asks for direct access; otherwise the WinInet proxy list
// ("http=host:port" ...; an "http=" entry with nothing after it means no proxy for http).
Handle Open(const char* agent, const char* proxyList, const char* bypassList);

// InternetConnectA for the HTTP service, without user name and password. The request goes to
// exactly this host and port. A host that is no host name (inet_host.h: one holding "@", "#",
// "?", a space, a byte of 0x80 or above...) gives no handle, in both builds.
Handle Connect(Handle internet, const char* host, uint16_t port);

// HttpOpenRequestA without referrer and accept types.
Handle OpenRequest(Handle connection, const char* verb, const char* objectName, const char* version, uint32_t flags);

// HttpSendRequestA: returns once the answer's headers are in, false when there is no answer.
bool SendRequest(Handle request, const char* headers, uint32_t headersLength, const void* body, uint32_t bodyLength);

// InternetReadFile: at most size bytes of the body into buffer; 0 at its end or on failure.
uint32_t Read(Handle request, void* buffer, uint32_t size);

// HttpQueryInfoA(HTTP_QUERY_RAW_HEADERS_CRLF), whatever its length: the status line and the header
// lines of the answer, each ended by CR LF, and an empty line. Empty when no answer came.
std::string QueryRawHeaders(Handle request);

// InternetCloseHandle.
void Close(Handle handle);

// A handle that is closed when its owner goes out of scope. The handles of one request, held in
// the order they were opened, close the last opened first on every way out.
struct Closer {
    void operator()(Handle handle) const { Close(handle); }
};
using OwnedHandle = std::unique_ptr<Object, Closer>;

// InternetSetCookieA: data may carry attributes after the value ("; path=/"). A cookie whose
// domain attribute does not cover the URL's host is refused. A name that is null or empty:
// WinInet keeps the whole data as the cookie; curl's store cannot hold a cookie without a name
// and the linux layer refuses it.
bool SetCookie(const char* url, const char* name, const char* data);

}  // namespace zv::inet
