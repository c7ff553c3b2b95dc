/*
 * Maps the resolver library by name on first use, fills the function table with its entry points,
 * and returns that table to each later caller.
 */
#include "dns/AresLibrary.h"

#include <quenlaris/platform/RuntimeError.h>
#include "platform/SystemLibrary.h"

namespace quenlaris::dns {

const AresLibrary& Ares() {
  using platform::SystemLibrary;
  // A function-local static: binding runs once, on the first call, and C++ makes concurrent first
  // calls wait for that one initialization.
  static const platform::BoundLibrary<AresLibrary> loaded =
      platform::BindLibrary<AresLibrary>(
          "libcares.so.2", [](SystemLibrary& library, AresLibrary& f) {
            library.Bind("ares_library_init", f.library_init);
            library.Bind("ares_init_options", f.init_options);
            library.Bind("ares_set_servers_ports_csv", f.set_servers_ports_csv);
            library.Bind("ares_destroy", f.destroy);
            library.Bind("ares_strerror", f.strerror);
            library.Bind("ares_getaddrinfo", f.getaddrinfo);
            library.Bind("ares_freeaddrinfo", f.freeaddrinfo);
            library.Bind("ares_getsock", f.getsock);
            library.Bind("ares_process_fd", f.process_fd);
            library.Bind("ares_timeout", f.timeout);
          });
  // The error stays in the static, so every later call throws again instead of retrying the load.
  if (!loaded.error.empty()) {
    throw platform::RuntimeError(platform::kErrInvalidArgument,
                                 "The resolver cannot start: " + loaded.error);
  }
  return loaded.functions;
}

}  // namespace quenlaris::dns
