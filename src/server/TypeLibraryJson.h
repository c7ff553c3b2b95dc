// The type library of the class registry as the JSON tree that `describe`
// answers. Stateless; callable from any thread.
#pragma once

#include "server/JsonText.h"

namespace quenlaris::server {

// The library `Quenlaris` with its imports, interfaces (members in slot
// order, parameters with their passing, events with their dispatch
// identifiers) and classes. See docs/protocol.md for the shape.
[[nodiscard]] OrderedJson DescribeTypeLibraryTree();

}  // namespace quenlaris::server
