// SPDX-License-Identifier: MIT
#include "shortlink/postgres_address.h"

#include "shortlink/postgres_connection.h"
#include "shortlink/store.h"

#include <string_view>
#include <vector>

namespace zv::shortlink {

// Builds a loggable name for a PostgreSQL connection string and checks whether a string is one,
// both through libpq's own parser. PostgresStoreName keeps only the user, hosts, ports, database
// name and sslmode, so a password in the URI never reaches the result; it returns an empty string
// when libpq cannot parse the URI. CheckAddress reports a parse failure without the quoted
// fragment libpq would echo.
std::string PostgresStoreName(const std::string& uri)
{
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
    if (!options) return {};
    std::string user, host, hostaddr, port, dbname, sslmode;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        std::string_view k = o->keyword;
        if (k == "user") user = o->val;
        if (k == "host") host = o->val;
        if (k == "hostaddr") hostaddr = o->val;
        if (k == "port") port = o->val;
        if (k == "dbname") dbname = o->val;
        if (k == "sslmode") sslmode = o->val;
    }
    PQconninfoFree(options);
    // A URI that gives only hostaddr is named by that address.
    if (host.empty()) host = hostaddr;
    auto split = [](const std::string& list) {
        std::vector<std::string> out;
        std::size_t from = 0;
        while (true) {
            std::size_t comma = list.find(',', from);
            out.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) return out;
            from = comma + 1;
        }
    };
    // Hosts and ports in pairs, "a:5432,b:5433"; one port stands for every host.
    std::vector<std::string> hostList = split(host);
    std::vector<std::string> portList = split(port);
    std::string hosts;
    for (std::size_t i = 0; i < hostList.size(); ++i) {
        if (i > 0) hosts += ',';
        // A host holding ':' is an IPv6 address and is bracketed, so its colons are not read as a
        // port separator.
        hosts += hostList[i].find(':') != std::string::npos ? "[" + hostList[i] + "]" : hostList[i];
        const std::string& p = portList.size() == 1 ? portList[0] : i < portList.size() ? portList[i] : port;
        // When there are more ports than hosts, no port is written for any host.
        if (!p.empty() && portList.size() <= hostList.size()) hosts += ":" + p;
    }
    std::string out = "postgresql://" + (user.empty() ? std::string() : user + "@") + hosts + "/" + dbname;
    if (!sslmode.empty()) out += "?sslmode=" + sslmode;
    return out;
}

namespace pg {

bool CheckAddress(const std::string& uri, std::string& error)
{
    char* message = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &message);
    if (parsed) {
        PQconninfoFree(parsed);
        return true;
    }
    // libpq quotes the part it could not read, which may be a password: not repeated.
    std::string why = OneLine(message);
    // Everything from the first double quote on is dropped, and then the dangling ": " left before
    // it is trimmed.
    why = why.substr(0, why.find('"'));
    while (!why.empty() && (why.back() == ' ' || why.back() == ':')) why.pop_back();
    PQfreemem(message);
    error = "not a PostgreSQL connection URI (" + why + ")";
    return false;
}

}  // namespace pg
}  // namespace zv::shortlink
