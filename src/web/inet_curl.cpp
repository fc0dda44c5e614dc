// SPDX-License-Identifier: MIT
// The HTTP client operations over libcurl's multi interface, with WinInet's effects (see inet.h).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/inet.h"
#include "web/inet_host.h"

namespace zv::inet {

struct Object {
    virtual ~Object() = default;
};

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The process-wide cookie store.

class CookieShare {
public:
    static CookieShare& Get()
    {
        static CookieShare share;
        return share;
    }
    CURLSH* Handle() const { return share_; }

private:
    CookieShare()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(&CookieShare::Lock));
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, static_cast<curl_unlock_function>(&CookieShare::Unlock));
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    // curl's callbacks, C functions: nothing is thrown across them (a lock that cannot be taken
    // ends the program rather than let the store be used unlocked).
    static void Lock(CURL*, curl_lock_data, curl_lock_access, void* self) noexcept
    {
        static_cast<CookieShare*>(self)->mutex_.lock();
    }
    static void Unlock(CURL*, curl_lock_data, void* self) noexcept { static_cast<CookieShare*>(self)->mutex_.unlock(); }

    CURLSH* share_ = nullptr;
    std::recursive_mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// Small text helpers.

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// FNV-1a over the name in lower case.
std::size_t FoldedHash(std::string_view s)
{
    std::size_t h = 14695981039346656037ULL;
    for (char c : s) {
        h ^= static_cast<unsigned char>(LowerAscii(c));
        h *= 1099511628211ULL;
    }
    return h;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// ---------------------------------------------------------------------------------------------
// The request header list, kept as WinInet keeps it: names with values, a new line replacing the
// earlier ones of the same name (which go, the new one coming last).

struct HeaderLine {
    std::string name;
    std::string value;
};

class HeaderList {
public:
    void PutIfNew(std::string_view name, std::string_view value)
    {
        if (!Has(name)) lines_.push_back({std::string(name), std::string(value)});
    }
    void Remove(std::string_view name)
    {
        std::erase_if(lines_, [&](const HeaderLine& l) { return EqualsIgnoreCase(l.name, name); });
    }
    bool Has(std::string_view name) const
    {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const HeaderLine& l) { return EqualsIgnoreCase(l.name, name); });
    }
    // The lines of a header block, put in turn: CR, LF or CR LF end a line; "Name: value" with
    // both trimmed; lines without ":" and empty lines are dropped. Linear in the number of lines:
    // all are appended, then one pass from the end keeps the last line of each name.
    void PutBlock(std::string_view block)
    {
        while (!block.empty()) {
            const std::size_t end = block.find_first_of("\r\n");
            const std::string_view line = block.substr(0, end);
            block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            lines_.push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
        }
        // The names kept so far, in an open-addressed table of line numbers (case folded): one
        // allocation, whatever the number of lines.
        const std::size_t n = lines_.size();
        std::size_t slots = 16;
        while (slots < 2 * n) slots *= 2;
        constexpr std::size_t kFree = static_cast<std::size_t>(-1);
        std::vector<std::size_t> table(slots + n, kFree);  // the slots, then whether each line stays
        for (std::size_t i = n; i-- > 0;) {
            std::size_t slot = FoldedHash(lines_[i].name) & (slots - 1);
            while (table[slot] != kFree && !EqualsIgnoreCase(lines_[table[slot]].name, lines_[i].name)) {
                slot = (slot + 1) & (slots - 1);
            }
            if (table[slot] == kFree) {
                table[slot] = i;
                table[slots + i] = 1;
            }
        }
        std::size_t to = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (table[slots + i] == kFree) continue;
            if (to != i) lines_[to] = std::move(lines_[i]);
            ++to;
        }
        lines_.resize(to);
    }
    const std::vector<HeaderLine>& Lines() const { return lines_; }

private:
    std::vector<HeaderLine> lines_;
};

// ---------------------------------------------------------------------------------------------
// Handles.

struct Session : Object {
    std::string agent;
    std::string proxy;  // for http addresses; empty: direct
};

struct Connection : Object {
    std::string agent;
    std::string proxy;
    std::string host;
    uint16_t port = 0;
};

// The http proxy that a WinInet proxy list names: the value of its first "http=" entry, else its
// first entry without "=". Entries are separated by spaces or ";".
std::string HttpProxyOf(std::string_view list)
{
    std::vector<std::string_view> entries;
    while (!list.empty()) {
        const std::size_t end = list.find_first_of(" ;");
        entries.push_back(list.substr(0, end));
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    for (std::string_view e : entries) {
        const std::size_t eq = e.find('=');
        if (eq != std::string_view::npos && EqualsIgnoreCase(e.substr(0, eq), "http")) {
            return std::string(e.substr(eq + 1));
        }
    }
    for (std::string_view e : entries) {
        if (!e.empty() && e.find('=') == std::string_view::npos) return std::string(e);
    }
    return std::string();
}

// The object name as WinInet puts it on the request line: spaces escaped, all else as it is.
std::string WireObject(std::string_view object)
{
    std::string out;
    for (char c : object) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// The same for a URL that curl parses (for its cookie matching): also every byte that a URL
// cannot hold as it is escaped, and a "#" is part of the path, not a fragment.
std::string UrlObject(std::string_view object)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : object) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

// A URL handle of curl's URL API, which the transfer reads its scheme, host, port and path from.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The URL of a request, each part set on its own: the connection goes to exactly this host and
// port, and no user name or password goes with it. Null when the host is no host name.
Url MakeUrl(bool secure, const std::string& host, uint16_t port, const std::string& object)
{
    if (!IsHostName(host)) return nullptr;
    Url u(curl_url());
    if (!u) return nullptr;
    const std::size_t query = object.find('?');
    const std::string path = object.substr(0, query);
    const std::string portText = std::to_string(port);
    const bool ok = curl_url_set(u.get(), CURLUPART_SCHEME, secure ? "https" : "http", 0) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
        (port == 0 || curl_url_set(u.get(), CURLUPART_PORT, portText.c_str(), 0) == CURLUE_OK) &&
        curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
        (query == std::string::npos ||
         curl_url_set(u.get(), CURLUPART_QUERY, object.c_str() + query + 1, 0) == CURLUE_OK);
    return ok ? std::move(u) : nullptr;
}

// The URL that a Location value leads to from the URL base; null when there is none, and for a
// URL of any scheme but http and https (WinInet follows no other). It carries no user name,
// password or fragment, whatever the Location says.
Url Resolve(CURLU* base, const std::string& location)
{
    Url u(base ? curl_url_dup(base) : nullptr);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) return nullptr;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
        curl_url_set(u.get(), part, nullptr, 0);
    }
    char* scheme = nullptr;
    const bool web = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
        (EqualsIgnoreCase(scheme, "http") || EqualsIgnoreCase(scheme, "https"));
    curl_free(scheme);
    char* host = nullptr;
    const bool named = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && IsHostName(host);
    curl_free(host);
    return web && named ? std::move(u) : nullptr;
}

// The multi handles of a thread that no transfer uses at the moment. Making one costs a socket pair
// (its wake-up), four fcntl calls and tables of about a thousand slots, and closing it as much
// again: as much as a tenth of a small request. A transfer takes one from here and gives it back
// when it ends. A request that runs while another one waits between two reads (the window's
// messages start it) takes another handle, so that neither reads the other's messages. A handle
// keeps no connection (each transfer forbids reuse of its own) and no address (no DNS cache): a
// request meets nothing of the one before it.
class MultiPool {
public:
    static CURLM* Take()
    {
        std::vector<CURLM*>& idle = Idle().handles;
        if (idle.empty()) return curl_multi_init();
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
    }
    static void Give(CURLM* m)
    {
        std::vector<CURLM*>& idle = Idle().handles;
        if (idle.size() >= kKept) {
            curl_multi_cleanup(m);
            return;
        }
        try {
            idle.push_back(m);
        } catch (...) {
            curl_multi_cleanup(m);
        }
    }

private:
    static constexpr std::size_t kKept = 4;
    struct Handles {
        std::vector<CURLM*> handles;
        ~Handles()
        {
            for (CURLM* m : handles) curl_multi_cleanup(m);
        }
    };
    static Handles& Idle()
    {
        thread_local Handles idle;
        return idle;
    }
};

// Body bytes held for the reader before the transfer is paused (curl then keeps what comes).
constexpr std::size_t kHoldLimit = 1024 * 1024;

bool IsRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class Request : public Object {
public:
    Request(const Connection& c, std::string verb, std::string object, std::string version, uint32_t flags)
        : agent_(c.agent),
          host_(c.host),
          port_(c.port),
          verb_(std::move(verb)),
          object_(std::move(object)),
          version_(std::move(version)),
          secure_((flags & kFlagSecure) != 0)
    {
        proxy_ = secure_ ? std::string() : c.proxy;  // the list names a proxy for http only
    }

    ~Request() override { Stop(); }

    bool Send(std::string_view headers, std::string_view body)
    {
        Stop();
        body_.assign(body);
        rawHeaders_.clear();
        answered_ = false;

        // Host comes from curl, in its place; WinInet's own lines and the block follow.
        HeaderList list;
        if (verb_ != "GET") list.PutIfNew("Content-Length", std::to_string(body_.size()));
        list.PutIfNew("User-Agent", agent_);
        list.PutBlock(headers);
        headers_ = list;

        url_ = MakeUrl(secure_, host_, port_, UrlObject(object_));
        if (!url_) return false;
        std::string base = std::string(secure_ ? "https://" : "http://") + host_;
        const uint16_t defaultPort = secure_ ? 443 : 80;
        if (port_ != 0 && port_ != defaultPort) base += ":" + std::to_string(port_);
        target_ = (proxy_.empty() ? std::string() : base) + WireObject(object_);
        method_ = verb_;

        for (int redirects = 0;; ++redirects) {
            if (!Start()) return false;
            Pump([this] { return headersDone_; });
            if (!headersDone_ || failed_) {
                Stop();
                return false;
            }
            answered_ = true;
            if (!follow_) return true;
            if (redirects >= kMaxRedirects) {
                // One too many: this answer is the answer after all, body included.
                follow_ = false;
                return true;
            }
            Url next = std::move(redirectUrl_);
            const long status = status_;
            Stop();
            if (status != 307 && status != 308 && method_ != "GET" && method_ != "HEAD") {
                method_ = "GET";
                body_.clear();
                headers_.Remove("Content-Type");
                headers_.Remove("Content-Length");
            }
            url_ = std::move(next);
            target_.clear();  // curl forms it from the URL from now on
        }
    }

    uint32_t Read(void* buffer, uint32_t size)
    {
        if (size == 0) return 0;
        if (pending_ == buffered_.size() && easy_) {
            buffered_.clear();
            pending_ = 0;
            if (paused_) {
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over the held data at once
            }
            Pump([this] { return pending_ < buffered_.size(); });
        }
        const std::size_t n = std::min<std::size_t>(size, buffered_.size() - pending_);
        if (n == 0) return 0;  // nothing came: an empty buffer has no data to copy from
        std::memcpy(buffer, buffered_.data() + pending_, n);
        pending_ += n;
        return static_cast<uint32_t>(n);
    }

    std::string RawHeaders() const { return answered_ ? rawHeaders_ : std::string(); }

private:
    // One transfer of the current method, URL and header list.
    bool Start()
    {
        multi_ = MultiPool::Take();
        easy_ = curl_easy_init();
        if (!multi_ || !easy_) {
            Stop();
            return false;
        }
        headersDone_ = false;
        failed_ = false;
        follow_ = false;
        finished_ = false;
        paused_ = false;
        connected_ = false;
        status_ = 0;
        uploaded_ = 0;
        rawHeaders_.clear();
        location_.clear();
        redirectUrl_.reset();
        buffered_.clear();
        pending_ = 0;

        CURL* e = easy_;
        curl_easy_setopt(e, CURLOPT_CURLU, url_.get());  // its parts as they are, not parsed again
        if (!target_.empty()) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target_.c_str());
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                         version_ == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // The multi handle outlives the transfer (MultiPool): nothing of this one stays in it.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, as WinInet does
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeoutMs));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_SHARE, CookieShare::Get().Handle());
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, on the shared store
        // Direct means direct: no proxy from the environment either.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_.empty() ? "" : ("http://" + proxy_).c_str());

        if (method_ == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method_ == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
            if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
        }

        // The lines of the list, and an empty entry for each line curl would add of its own.
        curl_slist_free_all(slist_);
        slist_ = nullptr;
        std::string line;
        const auto append = [&] {
            curl_slist* grown = curl_slist_append(slist_, line.c_str());
            if (grown) slist_ = grown;
            return grown != nullptr;
        };
        for (const HeaderLine& h : headers_.Lines()) {
            line.assign(h.name);
            line += h.value.empty() ? ";" : ": ";
            line += h.value;
            if (!append()) {
                Stop();
                return false;
            }
        }
        for (const char* own : {"Accept", "Expect", "Content-Type", "Proxy-Connection", "Transfer-Encoding"}) {
            if (headers_.Has(own)) continue;
            line.assign(own);
            line += ':';
            if (!append()) {
                Stop();
                return false;
            }
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&Request::OnHeader));
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&Request::OnBody));
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(&Request::OnConnected));
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(&Request::OnProgress));
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

        lastActivity_ = Clock::now();
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            Stop();
            return false;
        }
        return true;
    }

    void Stop()
    {
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) MultiPool::Give(multi_);
        easy_ = nullptr;
        multi_ = nullptr;
        curl_slist_free_all(slist_);
        slist_ = nullptr;
        paused_ = false;
        finished_ = true;
    }

    // Runs the transfer until done() holds, it ends, or it waits too long: connecting has its own
    // time-out (curl's); once connected, kReceiveTimeoutMs without any progress ends it.
    template <typename Done>
    void Pump(Done done)
    {
        while (easy_ && !done() && !finished_) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg == CURLMSG_DONE) finished_ = true;
            }
            if (done() || finished_) break;
            long waitMs = 1000;
            if (connected_) {
                const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity_);
                const long left_ms = static_cast<long>(kReceiveTimeoutMs) - static_cast<long>(idle.count());
                if (left_ms <= 0) {
                    finished_ = true;  // a transfer that stalls is a failed one
                    break;
                }
                waitMs = std::min(waitMs, left_ms);
            }
            if (paused_) break;  // nothing can move until the reader takes what is held
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
        }
    }

    // curl's callbacks, C functions: nothing is thrown across them. A callback that cannot take
    // what it is handed (memory ran out) ends the transfer: curl fails it, and the request has no
    // answer when the headers were not all in, or an answer cut short, as a broken connection
    // leaves it.
    static int OnConnected(void* self, char*, char*, int, int) noexcept
    {
        auto* r = static_cast<Request*>(self);
        r->connected_ = true;
        r->lastActivity_ = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // Bytes going out count as progress too (bytes coming in pass the callbacks below).
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept
    {
        auto* r = static_cast<Request*>(self);
        if (uploaded != r->uploaded_) {
            r->uploaded_ = uploaded;
            r->lastActivity_ = Clock::now();
        }
        return 0;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* r = static_cast<Request*>(self);
        try {
            r->TakeHeaderLine(std::string_view(data, size * count));
            return size * count;
        } catch (...) {
            r->failed_ = true;
            return 0;  // not all taken: curl ends the transfer
        }
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* r = static_cast<Request*>(self);
        try {
            return r->TakeBody(data, size * count);
        } catch (...) {
            r->failed_ = true;
            return 0;  // not all taken: curl ends the transfer
        }
    }

    void TakeHeaderLine(std::string_view line)
    {
        lastActivity_ = Clock::now();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            // A new answer (after an interim one): its headers replace what came before.
            rawHeaders_.clear();
            location_.clear();
            const std::size_t space = line.find(' ');
            long status = 0;
            for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
                 i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i) {
                status = status * 10 + (line[i] - '0');
            }
            status_ = status;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualsIgnoreCase(line.substr(0, colon), "Location")) {
            location_ = std::string(Trim(line.substr(colon + 1)));
        }
        if (line.empty()) {
            if (status_ >= 200 || status_ == 0) {
                headersDone_ = true;
                if (IsRedirect(status_) && !location_.empty()) {
                    redirectUrl_ = Resolve(url_.get(), location_);
                    follow_ = redirectUrl_ != nullptr;
                }
            }
        }
        rawHeaders_.append(line);
        rawHeaders_ += "\r\n";
    }

    // The number of bytes taken, or CURL_WRITEFUNC_PAUSE.
    size_t TakeBody(const char* data, std::size_t n)
    {
        lastActivity_ = Clock::now();
        if (follow_) return n;  // the body of an answer that is followed goes nowhere
        if (buffered_.size() - pending_ >= kHoldLimit) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE;  // held by curl until the reader has taken the rest
        }
        if (pending_ == buffered_.size()) {
            buffered_.clear();
            pending_ = 0;
        }
        buffered_.insert(buffered_.end(), data, data + n);
        return n;
    }

    // What the request is.
    std::string agent_;
    std::string proxy_;
    std::string host_;
    uint16_t port_;
    std::string verb_;
    std::string object_;
    std::string version_;
    bool secure_;

    // What is sent now (a redirect changes it).
    std::string method_;
    Url url_;
    std::string target_;
    std::string body_;
    HeaderList headers_;
    curl_slist* slist_ = nullptr;

    // The transfer.
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    bool connected_ = false;
    bool headersDone_ = false;
    bool failed_ = false;  // a callback could not take what curl handed it
    bool answered_ = false;
    bool follow_ = false;
    bool finished_ = true;
    bool paused_ = false;
    long status_ = 0;
    curl_off_t uploaded_ = 0;
    std::string location_;
    Url redirectUrl_;
    std::string rawHeaders_;
    std::vector<char> buffered_;
    std::size_t pending_ = 0;
    Clock::time_point lastActivity_;
};

// ---------------------------------------------------------------------------------------------
// Cookies set by the program.

// The host of an http or https URL, lower case; empty when the URL has none.
std::string HostOf(const char* url, std::string* path)
{
    std::string host;
    CURLU* u = curl_url();
    if (u && curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
        curl_free(h);
        char* p = nullptr;
        if (path && curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) *path = p;
        curl_free(p);
    }
    curl_url_cleanup(u);
    return LowerAscii(host);
}

// The value of the attribute name in a cookie's data ("v; path=/; domain=x"), if it is there.
bool FindAttribute(std::string_view data, std::string_view name, std::string* value)
{
    std::size_t semicolon = data.find(';');
    while (semicolon != std::string_view::npos) {
        data.remove_prefix(semicolon + 1);
        const std::size_t end = data.find(';');
        const std::string_view attribute = data.substr(0, end);
        const std::size_t eq = attribute.find('=');
        if (EqualsIgnoreCase(Trim(attribute.substr(0, eq)), name)) {
            if (value)
                *value = eq == std::string_view::npos ? std::string() : std::string(Trim(attribute.substr(eq + 1)));
            return true;
        }
        semicolon = end;
    }
    return false;
}

bool DomainCovers(std::string_view domainAttribute, const std::string& host)
{
    if (!domainAttribute.empty() && domainAttribute.front() == '.') domainAttribute.remove_prefix(1);
    const std::string domain = LowerAscii(domainAttribute);
    if (domain.empty()) return false;
    if (host == domain) return true;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

Handle Open(const char* agent, const char* proxyList, const char* /*bypassList*/)
{
    CookieShare::Get();
    auto* s = new Session;
    s->agent = agent ? agent : "";
    if (proxyList) s->proxy = HttpProxyOf(proxyList);
    return s;
}

Handle Connect(Handle internet, const char* host, uint16_t port)
{
    auto* s = dynamic_cast<Session*>(internet);
    if (!s || !host || !IsHostName(host)) return nullptr;
    auto* c = new Connection;
    c->agent = s->agent;
    c->proxy = s->proxy;
    c->host = host;
    c->port = port;
    return c;
}

Handle OpenRequest(Handle connection, const char* verb, const char* objectName, const char* version, uint32_t flags)
{
    auto* c = dynamic_cast<Connection*>(connection);
    if (!c) return nullptr;
    return new Request(*c, verb && *verb ? verb : "GET", objectName && *objectName ? objectName : "/",
                       version && *version ? version : "HTTP/1.1", flags);
}

bool SendRequest(Handle request, const char* headers, uint32_t headersLength, const void* body, uint32_t bodyLength)
{
    auto* r = dynamic_cast<Request*>(request);
    if (!r) return false;
    const std::string_view block = headers ? std::string_view(headers, headersLength) : std::string_view();
    const std::string_view data =
        body ? std::string_view(static_cast<const char*>(body), bodyLength) : std::string_view();
    return r->Send(block, data);
}

uint32_t Read(Handle request, void* buffer, uint32_t size)
{
    auto* r = dynamic_cast<Request*>(request);
    return r && buffer ? r->Read(buffer, size) : 0;
}

std::string QueryRawHeaders(Handle request)
{
    auto* r = dynamic_cast<Request*>(request);
    return r ? r->RawHeaders() : std::string();
}

void Close(Handle handle) { delete handle; }

bool SetCookie(const char* url, const char* name, const char* data)
{
    if (!url || !data) return false;
    std::string path;
    const std::string host = HostOf(url, &path);
    if (host.empty()) return false;
    // curl's store holds no cookie without a name (it would take the first attribute for one).
    if (!name || !*name) return false;
    std::string line = "Set-Cookie: " + std::string(name) + "=" + data;
    std::string domain;
    if (FindAttribute(data, "domain", &domain)) {
        if (!DomainCovers(domain, host)) return false;  // a cookie for another site: refused
    } else {
        line += "; domain=" + host;
    }
    if (!FindAttribute(data, "path", nullptr) && !path.empty() && path != "/") line += "; path=" + path;
    if (line.find_first_of("\r\n") != std::string::npos) return false;

    CURL* e = curl_easy_init();
    if (!e) return false;
    curl_easy_setopt(e, CURLOPT_SHARE, CookieShare::Get().Handle());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    const bool ok = curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
    curl_easy_cleanup(e);
    return ok;
}

}  // namespace zv::inet
