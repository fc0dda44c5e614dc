// SPDX-License-Identifier: MIT
// What the service manager hands over and is told: a listening socket passed at start
// (socket activation) and the readiness and stopping notices. Outside a service manager
// nothing is handed over and the notices go nowhere.
#pragma once

#include <string>

namespace zv::shortlink {

// The listening stream socket handed over by the service manager, made non-blocking; -1 when
// none was handed over; -2 with a message in error when what was handed over is unusable
// (more than one socket, or not a listening stream socket).
int InheritedListenSocket(std::string& error);

// Tells the service manager that requests are answered from now on.
void NotifyReady();

// Tells the service manager that the service is stopping (the owed answers are being given).
void NotifyStopping();

}  // namespace zv::shortlink
