// SPDX-License-Identifier: MIT
// Which targets the service links to: the operator's block list and allow list of hosts, and the
// service's own domains (a link to a link is refused). Checked when a link is made and again on
// every redirect, so that a host added to the block list stops the links made before.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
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
    // form NormalHost takes; a line names that host and every host under it. Blank lines and
    // lines starting with "#" are skipped. ownDomains: the served domains (host or host:port).
    // nullptr with a message naming the file and line in error when a file cannot be read or a
    // line is no host.
    static std::shared_ptr<const TargetPolicy> Load(const std::string& blockFile, const std::string& allowFile,
                                                    const std::vector<std::string>& ownDomains, std::string& error);

    // The verdict for a target's host in normal form (target_host.h). An empty host (a target
    // whose host NormalHost refuses) is Blocked.
    PolicyVerdict Check(std::string_view host) const;

    std::size_t BlockedHosts() const;
    std::size_t AllowedHosts() const;
    bool HasAllowList() const;
};

// The policy in force, replaced as a whole when the files are read again (SIGHUP); readers on any
// thread take the current one without a lock. A policy that fails to load leaves the old one in
// force.
class PolicyHolder {
public:
    PolicyHolder(std::string blockFile, std::string allowFile, std::vector<std::string> ownDomains);
    // Reads the files (again); false with the cause in error, the policy in force unchanged.
    bool Load(std::string& error);
    // The policy in force: valid until the holder is destroyed.
    const TargetPolicy& Current() const;
};

}  // namespace zv::shortlink
