// SPDX-License-Identifier: MIT
// zorvane-shortlink admin: the operator's commands on the link store (show, list, disable,
// enable, block, block-host, expire, visits, audit, purge), on the same database options as the
// service; changes go to the primary and into the audit.
#pragma once

#include <iosfwd>
#include <string_view>
#include <vector>

namespace zv::shortlink {

// Runs "admin" with args (after the word "admin"); writes to out and err. Exit codes: 0 done,
// 1 nothing matched (no such code), 2 bad usage or the store failed.
int RunAdmin(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err);

}  // namespace zv::shortlink
