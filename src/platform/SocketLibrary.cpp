// Placeholder; the socket-library layer is filled in with the resolver.
