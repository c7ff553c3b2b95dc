// Placeholder entry points until the connection lands.
#include "server/Server.h"

namespace quenlaris::server {

int ServeStdio(const ServeOptions&) { return 1; }
int ServeUnix(const std::string&, const ServeOptions&) { return 1; }
std::string DescribeTypeLibraryJson() { return "{}"; }

}  // namespace quenlaris::server
