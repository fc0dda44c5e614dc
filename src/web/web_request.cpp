// SPDX-License-Identifier: MIT
// The web request, over the HTTP client operations of web/inet.h.
#include "web/web_request.h"

#include <string>

#include "web/charset.h"
#include "web/inet.h"
#include "web/url.h"

namespace zv {

const char* const kWebUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

namespace {

constexpr uint32_t kReadBlock = 1024;

// "【网页_访问】命令的第二个【访问方式】参数有误,请返回修改" in GBK.
constexpr const char* kWrongMethodNotice =
    "\xA1\xBE\xCD\xF8\xD2\xB3\x5F\xB7\xC3\xCE\xCA\xA1\xBF\xC3\xFC\xC1\xEE\xB5\xC4\xB5\xDA\xB6\xFE\xB8\xF6"
    "\xA1\xBE\xB7\xC3\xCE\xCA\xB7\xBD\xCA\xBD\xA1\xBF\xB2\xCE\xCA\xFD\xD3\xD0\xCE\xF3\x2C\xC7\xEB\xB7\xB5"
    "\xBB\xD8\xD0\xDE\xB8\xC4";

constexpr const char* kAcceptLine =
    "Accept: image/gif, image/bmp, image/x-xbitmap, image/jpeg, image/pjpeg, "
    "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
    "application/msword, */*\r\n";

bool Found(const Text& text, const char* what) { return TextFind(text, what, 1, true) != -1; }

// The port of an "https://" address: the number after the ":" of its host part, or 443 (also
// for a port of 0, which names no port).
int32_t SecurePort(const Text& address)
{
    Text hostAndPort = TextReplaceAt(address, 1, 8, Text());
    const int32_t slash = TextFind(hostAndPort, "/");
    if (slash != -1) hostAndPort = TextLeft(hostAndPort, slash - 1);
    const int32_t colon = TextFind(hostAndPort, ":");
    if (colon == -1) return 443;
    const int32_t port = NumberToInt(TextToNumber(TextRight(hostAndPort, TextLength(hostAndPort) - colon)));
    return port == 0 ? 443 : port;
}

// Stores the cookies of every "Set-Cookie:" line (any case, at the start of the line).
void StoreCookies(const Text& headerText, const Text& host)
{
    if (!Found(headerText, "Set-Cookie:")) return;
    const Text url = TextConcat(Text("http://"), host);
    MemoryFile file = MemoryFile::Open();
    file.Write(headerText);
    file.Rewind();
    while (!file.AtEnd()) {
        const Text line = file.ReadLine();
        if (TextCompare(TextLeft(line, 11), "Set-Cookie:", false) != 0) continue;
        std::string_view rest = line.View().substr(11);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        const Text cookie(rest);
        const int32_t eq = TextFind(cookie, "=");
        Text name;
        Text data = cookie;
        if (eq != -1) {
            name = TextLeft(cookie, eq - 1);
            data = TextRight(cookie, TextLength(cookie) - eq);
        }
        inet::SetCookie(url.CStr(), name.CStrOrNull(), data.CStr());
    }
    file.Close();
}

}  // namespace

ByteSet 网页_访问(WebRequestHost& host, Text& address, std::optional<int32_t> 访问方式, const Text& proxy,
                  Text* headers, const Text& postData, const Text& cookies, int32_t answerType, Text* responseHeaders)
{
    address = TextTrim(address);

    const char* verb = nullptr;
    if (!访问方式 || *访问方式 == 0) {
        verb = "GET";
    } else if (*访问方式 == 1) {
        verb = "POST";
    } else {
        host.ShowNotice(Text(kWrongMethodNotice));
        return ByteSet();
    }
    const bool post = *verb == 'P';

    if (TextLeft(address, 7) != Text("http://") && TextLeft(address, 8) != Text("https://")) {
        address = TextConcat(Text("http://"), address);
    }
    // A line break in the address would end the request line or the Referer line early.
    if (address.View().find_first_of("\r\n") != std::string_view::npos) return ByteSet();

    ByteSet body;
    const Text hostName = UrlGetHost(address);
    const Text object = UrlGetPath(address);
    const bool secure = TextLeft(address, 8) == Text("https://");

    const inet::OwnedHandle internet(TextRemoveSpaces(proxy).Empty()
                                         ? inet::Open(kWebUserAgent, nullptr, nullptr)
                                         : inet::Open(kWebUserAgent, TextConcat(Text("http="), proxy).CStr(), ""));
    if (!internet) return ByteSet();

    const int32_t port = secure ? SecurePort(address) : UrlGetPort(address);
    // The port goes to the client as its 16-bit port number, as InternetConnectA takes it.
    const inet::OwnedHandle connection(
        inet::Connect(internet.get(), hostName.CStrOrNull(), static_cast<uint16_t>(port)));
    if (!connection) return ByteSet();

    const inet::OwnedHandle request(inet::OpenRequest(connection.get(), verb, object.CStrOrNull(), "HTTP/1.1",
                                                      inet::kFlagReload | (secure ? inet::kFlagSecure : 0)));
    if (!request) return ByteSet();

    Text block = headers ? *headers : Text();
    if (!Found(block, "Accept: ")) block = TextConcat(std::move(block), kAcceptLine);
    if (!Found(block, "Referer: ")) block = TextConcat(std::move(block), "Referer: ", address, "\r\n");
    if (!Found(block, "Accept-Language: ")) block = TextConcat(std::move(block), "Accept-Language: zh-cn\r\n");
    // Only a POST with data has a body.
    const bool withBody = post && !postData.Empty();
    if (withBody) {
        block = TextConcat(std::move(block), "Content-Type: application/x-www-form-urlencoded\r\n",
                           "Content-Length: ", ToText(TextLength(postData)), "\r\n");
    }
    if (!cookies.Empty()) block = TextConcat(std::move(block), "Cookie: ", cookies, "\r\n\r\n");
    if (headers) *headers = block;

    inet::SendRequest(request.get(), block.CStrOrNull(), static_cast<uint32_t>(TextLength(block)),
                      withBody ? postData.CStr() : nullptr, withBody ? static_cast<uint32_t>(TextLength(postData)) : 0);

    // Each block is read straight into the room after the body's last byte, which is what
    // appending the block's bytes to the body gives, without copying them once more; the body
    // grows in place, in amortised linear time. An answer too big for the process, or for a
    // ByteSet, is a failed request.
    for (;;) {
        host.BetweenReads();
        uint8_t* room = body.Spare(kReadBlock);
        if (!room) return ByteSet();
        const uint32_t read = inet::Read(request.get(), room, kReadBlock);
        if (read == 0) break;
        body.Extend(read);
    }

    const Text headerText(inet::QueryRawHeaders(request.get()));

    if (responseHeaders) *responseHeaders = headerText;

    StoreCookies(headerText, hostName);

    if (answerType == 1) return TextToBytes(Utf8ToAnsi(ToText(body)));
    if (answerType == 2) return TextToBytes(Big5ToGbk(ToText(body)));
    return body;
}

}  // namespace zv
