// SPDX-License-Identifier: MIT
// How the GTK message pump (pending_gtk.cpp) learns, between two full looks at the main context,
// whether one of the context's descriptors has become ready: for the tests and benchmarks, which
// check both ways.
#pragma once

namespace zv {

enum class ReadinessLook {
    Ring,  // poll requests of an io_uring, read from its shared memory: no system call per look
    Poll,  // one poll() of the descriptors per look
};

// The way in use: Ring where the kernel gives the process an io_uring, else Poll.
ReadinessLook CurrentReadinessLook();

// Uses the given way from the next call on; false (and nothing changed) when it is Ring and no
// ring can be had here.
bool UseReadinessLook(ReadinessLook look);

}  // namespace zv
