// RequestError: a request of the host that failed, as the JSON-RPC error it
// is answered with, and the error codes the connection answers with. Plain
// data; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlaris::server {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A run-time error raised while a member ran, or one the host reported.
inline constexpr int kRunTimeError = -32000;

// Thrown by the request handlers and caught where the request is answered.
struct RequestError {
  int code;
  std::string message;
  std::optional<int32_t> number;  // the run-time error number, if any
};

}  // namespace quenlaris::server
