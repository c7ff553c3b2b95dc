// The resolver library, loaded when the first resolver starts (see
// platform/SystemLibrary.h): commands that look up no name never map it.
#ifndef QUENLARIS_DNS_ARESLIBRARY_H_
#define QUENLARIS_DNS_ARESLIBRARY_H_

#include <ares.h>

namespace quenlaris::dns {

struct AresLibrary {
  decltype(&::ares_library_init) library_init = nullptr;
  decltype(&::ares_init_options) init_options = nullptr;
  decltype(&::ares_set_servers_ports_csv) set_servers_ports_csv = nullptr;
  decltype(&::ares_destroy) destroy = nullptr;
  decltype(&::ares_strerror) strerror = nullptr;
  decltype(&::ares_getaddrinfo) getaddrinfo = nullptr;
  decltype(&::ares_freeaddrinfo) freeaddrinfo = nullptr;
  decltype(&::ares_getsock) getsock = nullptr;
  decltype(&::ares_process_fd) process_fd = nullptr;
  decltype(&::ares_timeout) timeout = nullptr;
};

// The library, loaded once for all threads. Throws platform::RuntimeError
// kErrInvalidArgument "The resolver cannot start: ..." naming the library
// when the system has none.
const AresLibrary& Ares();

}  // namespace quenlaris::dns

#endif  // QUENLARIS_DNS_ARESLIBRARY_H_
