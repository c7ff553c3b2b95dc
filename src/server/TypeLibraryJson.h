// The type library of the class registry as the JSON tree that `describe`
// answers. Stateless; callable from any thread.
#pragma once

#include <string>

#include "server/RpcMessage.h"

namespace quenlaris::server {

// The library `Quenlaris` with its imports, interfaces (members in slot
// order, parameters with their passing, events with their dispatch
// identifiers) and classes. See docs/protocol.md for the shape.
[[nodiscard]] OrderedJson DescribeTypeLibraryTree();

// The same library as JSON text. The registry never changes once the process
// runs, so the text is built on the first call and shared afterwards.
[[nodiscard]] const std::string& DescribeTypeLibraryText();

}  // namespace quenlaris::server
