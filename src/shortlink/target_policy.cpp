// SPDX-License-Identifier: MIT
#include "shortlink/target_policy.h"

#include "shortlink/target_host.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zv::shortlink {
namespace {

// Strips spaces and tabs from both ends, and a carriage return at the end too, so a file written
// with CRLF line endings reads the same as one with LF.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A line as an error message quotes it: printable ASCII, cut short.
std::string Quoted(std::string_view text)
{
    // At most 80 bytes are shown, then "..." marks the cut; any byte outside printable ASCII shows
    // as "?", so one UTF-8 character can show as several.
    constexpr std::size_t kShown = 80;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        out += b >= 0x20 && b < 0x7f ? text[i] : '?';
    }
    if (text.size() > kShown) out += "...";
    return out + "\"";
}

// An address names itself alone: no host is under "10.0.0.1" or "[::1]".
bool IsAddress(std::string_view host)
{
    // An empty host counts as an address, so Covers looks it up whole instead of stripping labels;
    // a leading "[" can only be an IPv6 literal in normal form.
    if (host.empty() || host.front() == '[') return true;
    // A name in normal form whose last label is a number is an IPv4 address.
    std::string_view last = host.substr(host.rfind('.') + 1);
    for (char c : last) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Stops at the first bad line with error set. Hosts read before that stay in out, but Load throws
// the whole policy away when this returns false.
template <typename Set>
bool ReadHosts(const std::string& file, Set& out, std::string& error)
{
    std::error_code ec;
    // A directory is reported as EISDIR before the stream is opened. ec takes any error of this
    // check, so a missing file falls through to the open, whose errno names the cause.
    if (std::filesystem::is_directory(file, ec)) {
        error = file + ": cannot be read: " + std::strerror(EISDIR);
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::string host;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        std::string_view text = line;
        // The comment is cut before trimming, so "example.com # note" gives "example.com".
        text = Trim(text.substr(0, text.find('#')));
        if (text.empty()) continue;
        if (!NormalHost(text, host)) {
            error = file + ":" + std::to_string(number) + ": not a host: " + Quoted(text);
            return false;
        }
        out.insert(host);
    }
    // Only bad() means a read error; getline failing at the end of the file is the normal way out
    // of the loop.
    if (in.bad()) {
        error = file + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string_view VerdictName(PolicyVerdict verdict)
{
    switch (verdict) {
    case PolicyVerdict::Allowed: return "allowed";
    case PolicyVerdict::Blocked: return "blocked";
    case PolicyVerdict::NotAllowed: return "not-allowed";
    case PolicyVerdict::OwnDomain: return "own-domain";
    }
    // Reached only when verdict holds a value that no case names.
    return "unknown";
}

std::shared_ptr<const TargetPolicy> TargetPolicy::Load(const std::string& blockFile, const std::string& allowFile,
                                                       const std::vector<std::string>& ownDomains, std::string& error)
{
    // new rather than make_shared, since the constructor is private.
    std::shared_ptr<TargetPolicy> policy(new TargetPolicy);
    if (!blockFile.empty() && !ReadHosts(blockFile, policy->blocked_, error)) return nullptr;
    if (!allowFile.empty()) {
        if (!ReadHosts(allowFile, policy->allowed_, error)) return nullptr;
        // Set even when the file names no host, so an empty allow file allows nothing.
        policy->hasAllowList_ = true;
    }
    std::string host;
    for (const std::string& domain : ownDomains) {
        // host:port, [v6]:port, or a host alone: the port is cut off.
        std::string_view name = domain;
        // "[::1]:8080" gives "[::1]". With no "]", npos + 1 wraps to 0 and the name is empty,
        // which NormalHost refuses.
        if (name.starts_with('[')) {
            name = name.substr(0, name.find(']') + 1);
        } else {
            name = name.substr(0, name.find(':'));
        }
        // A domain that NormalHost refuses is skipped without an error.
        if (NormalHost(name, host)) policy->own_.insert(host);
    }
    return policy;
}

bool TargetPolicy::Covers(const HostSet& set, std::string_view host)
{
    if (set.empty()) return false;
    if (IsAddress(host)) return set.find(host) != set.end();
    // Drops one leading label a round: "a.b.example.com" tries "b.example.com", then
    // "example.com", then "com", so a listed "com" covers every host under it.
    while (true) {
        if (set.find(host) != set.end()) return true;
        std::size_t dot = host.find('.');
        if (dot == std::string_view::npos) return false;
        host.remove_prefix(dot + 1);
    }
}

PolicyVerdict TargetPolicy::Check(std::string_view host) const
{
    if (host.empty()) return PolicyVerdict::Blocked;
    // Own domains match exactly, not their subdomains, and come before the block list.
    if (own_.find(host) != own_.end()) return PolicyVerdict::OwnDomain;
    if (Covers(blocked_, host)) return PolicyVerdict::Blocked;
    if (hasAllowList_ && !Covers(allowed_, host)) return PolicyVerdict::NotAllowed;
    return PolicyVerdict::Allowed;
}

bool TargetPolicy::operator==(const TargetPolicy& other) const
{
    return hasAllowList_ == other.hasAllowList_ && blocked_ == other.blocked_ && allowed_ == other.allowed_ &&
        own_ == other.own_;
}

PolicyHolder::PolicyHolder(std::string blockFile, std::string allowFile, std::vector<std::string> ownDomains)
    : blockFile_(std::move(blockFile)), allowFile_(std::move(allowFile)), ownDomains_(std::move(ownDomains))
{
    std::string ignored;
    // With empty paths no file is read, so this Load cannot fail and kept_ never holds nullptr
    // here.
    kept_.push_back(TargetPolicy::Load({}, {}, ownDomains_, ignored));
    current_.store(kept_.back().get(), std::memory_order_release);
}

bool PolicyHolder::Load(std::string& error)
{
    // Serializes loaders around kept_ and the store; readers never take this lock.
    std::lock_guard lock(loadMutex_);
    std::shared_ptr<const TargetPolicy> loaded = TargetPolicy::Load(blockFile_, allowFile_, ownDomains_, error);
    if (!loaded) return false;
    // An equal policy is dropped, so kept_ grows only when a verdict can change.
    if (*loaded == Current()) return true;
    kept_.push_back(std::move(loaded));
    // The release pairs with the acquire in Current, so a reader sees the sets fully built; the
    // old policy stays in kept_, so references already handed out remain valid.
    current_.store(kept_.back().get(), std::memory_order_release);
    return true;
}

}  // namespace zv::shortlink
