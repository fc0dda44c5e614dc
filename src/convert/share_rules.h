// SPDX-License-Identifier: MIT
// The share-address rules: from the public share address of an item on one of seven services to
// the address of the same item on the conversion gateway.
#pragma once

#include "text/text.h"

namespace zv {

// The gateway address of the last rule, in table order, whose prefix (share origin + path marker)
// occurs in address: GatewayBase + "/" + code + "/" + identifier + "/". The empty Text when no
// prefix occurs, or when the matching addresses lack the pieces that carry the identifier.
Text ConvertShareAddress(const Text& address);

// The ASCII digits of piece, in their order; the empty Text when there are none.
Text KeepDigits(const Text& piece);

}  // namespace zv
