// SPDX-License-Identifier: MIT
// A PostgreSQL database's address as the operator may see it: in the log and in the errors of the
// command line, never with its password. (PostgresStoreName, in store.h, names a database for
// the log.)
#pragma once

#include <string>

namespace zv::shortlink::pg {

// Whether uri is a libpq connection string; when it is not, error says why, without the part
// of it that libpq could not read (which may be a password).
bool CheckAddress(const std::string& uri, std::string& error);

}  // namespace zv::shortlink::pg
