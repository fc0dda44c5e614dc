// SPDX-License-Identifier: MIT
#include "shortlink/admin.h"

#include <ostream>

namespace zv::shortlink {

int RunAdmin(const std::vector<std::string_view>&, std::ostream&, std::ostream& err)
{
    err << "zorvane-shortlink admin: not built yet\n";
    return 2;
}

}  // namespace zv::shortlink
