// SPDX-License-Identifier: MIT
// Creations limited per client: a token bucket each, filled at a steady rate up to a burst.
#pragma once

#include <chrono>
#include <string_view>

namespace zv::shortlink {

class CreateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // perMinute: creations a minute a client may make in the long run (0: no limit); burst: how
    // many at once after a quiet time (at least 1).
    CreateLimiter(int perMinute, int burst);

    // Takes one creation for client (the address the proxy rules name, client_address.h) at now.
    // False when the client has none left, with the whole seconds until it has one in
    // retryAfterSeconds (at least 1). Safe on any thread; memory stays bounded however many
    // clients come (buckets that have filled up again are forgotten).
    bool Take(std::string_view client, Clock::time_point now, int& retryAfterSeconds);

    bool Limited() const;
};

}  // namespace zv::shortlink
