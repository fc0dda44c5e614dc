// SPDX-License-Identifier: MIT
// The short-link protocol as the desktop program and zorvane-shortlink both speak it, in one
// place. The request is one GET of
//
//     endpoint + kShortenPath + "?" + kTargetParameter + target + "&" + kTypeParameter + domain
//
// with the target unescaped (it may hold "?", "&" and "="), and the answer's body is
//
//     kAnswerLeft + short link + kAnswerRight
//
// which the program cuts out by the two markers, without parsing JSON.
#pragma once

#include <string_view>

namespace zv::shortlink {

inline constexpr std::string_view kShortenPath = "/app/urlzip/box/json.php";
inline constexpr std::string_view kTargetParameter = "url=";
inline constexpr std::string_view kTypeParameter = "type=";
inline constexpr std::string_view kAnswerLeft = "({\"url\":\"";
inline constexpr std::string_view kAnswerRight = "\"})";

}  // namespace zv::shortlink
