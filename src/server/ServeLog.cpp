// The server's lines on standard error. Any thread.
#include "server/ServeLog.h"

#include <cstdio>

namespace quenlaris::server {
namespace {

void WriteLine(const std::string& text) {
  std::fprintf(stderr, "quenlaris serve: %s\n", text.c_str());
}

}  // namespace

void Say(const std::string& text) {
  WriteLine(text);
  std::fflush(stderr);
}

void Log(bool verbose, const std::string& text) {
  if (verbose) WriteLine(text);
}

}  // namespace quenlaris::server
