// SPDX-License-Identifier: MIT
// Which targets the service links to: the operator's block list and allow list of hosts, and the
// service's own domains (a link to a link is refused). Checked when a link is made and again on
// every redirect, so that a host added to the block list stops the links made before.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zv::shortlink {

enum class PolicyVerdict {
    Allowed,
    Blocked,  // the host or a host above it is on the block list
    NotAllowed,  // there is an allow list, and neither the host nor one above it is on it
    OwnDomain,  // the host is one of the service's own domains: a link to a link
};

// "allowed", "blocked", "not-allowed", "own-domain": the metrics' label and the log's word.
std::string_view VerdictName(PolicyVerdict verdict);

// One loaded policy; never changes once made, so that threads read it without a lock.
class TargetPolicy {
public:
    // The lists from their files (empty path: no such list). A file holds one host a line, in any
    // form NormalHost takes; a line names that host and every host under it (an IP address names
    // itself alone). "#" starts a comment to the end of its line; blank lines are skipped. An
    // allow file given is an allow list even when it names no host: then nothing is allowed.
    // ownDomains: the served domains (host or host:port; the port is not compared). nullptr with
    // a message naming the file and line in error when a file cannot be read or a line is no host.
    static std::shared_ptr<const TargetPolicy> Load(const std::string& blockFile, const std::string& allowFile,
                                                    const std::vector<std::string>& ownDomains, std::string& error);

    // The verdict for a target's host in normal form (target_host.h). An empty host (a target
    // whose host NormalHost refuses) is Blocked. The service's own domain comes first, then the
    // block list, then the allow list.
    PolicyVerdict Check(std::string_view host) const;

    std::size_t BlockedHosts() const { return blocked_.size(); }
    std::size_t AllowedHosts() const { return allowed_.size(); }
    bool HasAllowList() const { return hasAllowList_; }

    // Whether two policies give every host the same verdict: the same lists and own domains.
    bool operator==(const TargetPolicy& other) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    using HostSet = std::unordered_set<std::string, Hash, std::equal_to<>>;
    TargetPolicy() = default;
    // Whether host or a host above it is in set.
    static bool Covers(const HostSet& set, std::string_view host);

    HostSet blocked_;
    HostSet allowed_;
    HostSet own_;
    bool hasAllowList_ = false;
};

// The policy in force, replaced as a whole when the files are read again (SIGHUP); readers on any
// thread take the current one without a lock. A policy that fails to load leaves the old one in
// force.
class PolicyHolder {
public:
    // In force until the first Load: no lists, the own domains alone.
    PolicyHolder(std::string blockFile, std::string allowFile, std::vector<std::string> ownDomains);
    // Reads the files (again); false with the cause in error, the policy in force unchanged.
    bool Load(std::string& error);
    // The policy in force: valid until the holder is destroyed. One atomic load, no lock.
    const TargetPolicy& Current() const { return *current_.load(std::memory_order_acquire); }

private:
    std::string blockFile_;
    std::string allowFile_;
    std::vector<std::string> ownDomains_;
    std::mutex loadMutex_;
    // Every policy that was ever in force, since a reader may still hold any of them; a reload
    // that changes nothing keeps the one in force, so only real changes add to this.
    std::vector<std::shared_ptr<const TargetPolicy>> kept_;
    std::atomic<const TargetPolicy*> current_{nullptr};
};

}  // namespace zv::shortlink
