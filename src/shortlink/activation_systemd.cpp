// SPDX-License-Identifier: MIT
// Socket activation and readiness over libsystemd (LISTEN_FDS, LISTEN_PID, NOTIFY_SOCKET).

#include "shortlink/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstring>

namespace zv::shortlink {

int InheritedListenSocket(std::string& error)
{
    // Unsets the variables: a program started from here inherits no socket by mistake.
    int count = sd_listen_fds(1);
    if (count < 0) {
        error = std::string("cannot take the sockets passed by the service manager: ") + std::strerror(-count);
        return -2;
    }
    if (count == 0) return -1;
    if (count > 1) {
        error = "the service manager passed " + std::to_string(count) + " sockets; one listening stream socket is used";
        return -2;
    }
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
        error = "the socket passed by the service manager is not a listening stream socket";
        return -2;
    }
    // Every worker thread waits on the listening socket: a blocking accept would hold one up
    // when another took the connection first.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = std::string("cannot set up the passed socket: ") + std::strerror(errno);
        return -2;
    }
    return fd;
}

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace zv::shortlink
