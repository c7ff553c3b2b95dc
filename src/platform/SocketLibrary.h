// The socket-library layer: start/stop, blocking name-to-IPv4 lookup, the
// thread's last socket error and address-to-text conversion. Replaceable
// per thread for tests.
#pragma once
