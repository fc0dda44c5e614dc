// SPDX-License-Identifier: MIT
// The program's icon, as the window's large and small icon: a PNG built into the program; empty
// when the build had none.
#pragma once

#include <cstdint>
#include <span>

namespace zv {

std::span<const uint8_t> ProgramIconPng();

}  // namespace zv
