// SPDX-License-Identifier: MIT
// The banner picture of the main window: a JPEG built into the program.
#pragma once

#include <cstdint>
#include <span>

namespace zv {

std::span<const uint8_t> BannerJpeg();

}  // namespace zv
