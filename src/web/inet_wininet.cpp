// SPDX-License-Identifier: MIT
// The HTTP client operations over WinInet.
#include <windows.h>
#include <wininet.h>

#include <string>

#include "web/inet.h"
#include "web/inet_host.h"

namespace zv::inet {
namespace {

HINTERNET Native(Handle h) { return reinterpret_cast<HINTERNET>(h); }

Handle Wrap(HINTERNET h) { return reinterpret_cast<Handle>(h); }

void SetTimeout(HINTERNET h, DWORD option, DWORD milliseconds)
{
    InternetSetOptionA(h, option, &milliseconds, sizeof milliseconds);
}

}  // namespace

Handle Open(const char* agent, const char* proxyList, const char* bypassList)
{
    if (!proxyList) return Wrap(InternetOpenA(agent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    return Wrap(InternetOpenA(agent, INTERNET_OPEN_TYPE_PROXY, proxyList, bypassList, 0));
}

Handle Connect(Handle internet, const char* host, uint16_t port)
{
    // WinInet would take any text as server name, and hand one that is none as it stands to a
    // proxy, inside the absolute URL of the request line.
    if (!host || !IsHostName(host)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Wrap(InternetConnectA(Native(internet), host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
}

Handle OpenRequest(Handle connection, const char* verb, const char* objectName, const char* version, uint32_t flags)
{
    HINTERNET request = HttpOpenRequestA(Native(connection), verb, objectName, version, nullptr, nullptr, flags, 0);
    if (request) {
        SetTimeout(request, INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs);
        SetTimeout(request, INTERNET_OPTION_SEND_TIMEOUT, kReceiveTimeoutMs);
        SetTimeout(request, INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs);
    }
    return Wrap(request);
}

bool SendRequest(Handle request, const char* headers, uint32_t headersLength, const void* body, uint32_t bodyLength)
{
    return HttpSendRequestA(Native(request), headers, headersLength, const_cast<void*>(body), bodyLength) != FALSE;
}

uint32_t Read(Handle request, void* buffer, uint32_t size)
{
    DWORD read = 0;
    if (!InternetReadFile(Native(request), buffer, size, &read)) return 0;
    return read;
}

std::string QueryRawHeaders(Handle request)
{
    // Ask with a buffer of the usual size and, when WinInet says it needs more, with that size.
    std::string buffer(2048, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (HttpQueryInfoA(Native(request), HTTP_QUERY_RAW_HEADERS_CRLF, buffer.data(), &size, nullptr)) {
            buffer.resize(size < buffer.size() ? size : buffer.size());
            const std::size_t zero = buffer.find('\0');
            if (zero != std::string::npos) buffer.resize(zero);
            // Without an answer WinInet reports just an empty line: there are no headers.
            if (buffer.compare(0, 5, "HTTP/") != 0) return std::string();
            return buffer;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::string();
        const std::size_t wanted = static_cast<std::size_t>(size) + 1;
        buffer.assign(wanted > buffer.size() ? wanted : buffer.size() * 2, '\0');
    }
    return std::string();
}

void Close(Handle handle)
{
    if (handle) InternetCloseHandle(Native(handle));
}

bool SetCookie(const char* url, const char* name, const char* data)
{
    return InternetSetCookieA(url, name, data) != FALSE;
}

}  // namespace zv::inet
