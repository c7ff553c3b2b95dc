// Thread-safety annotations: with clang, -Wthread-safety checks at compile
// time that state marked QUENLARIS_GUARDED_BY(m) is only touched with `m` held
// and that a function marked QUENLARIS_REQUIRES(m) is only called so. Other
// compilers see nothing. Macros only; usable from any thread.
#pragma once

#if defined(__clang__)
#define QUENLARIS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUENLARIS_THREAD_ANNOTATION(x)
#endif

// A class whose objects are capabilities (a mutex): `name` appears in the
// analysis's messages.
#ifndef QUENLARIS_CAPABILITY
#define QUENLARIS_CAPABILITY(name) QUENLARIS_THREAD_ANNOTATION(capability(name))
#endif

// An RAII class that holds a capability from its construction to its
// destruction.
#ifndef QUENLARIS_SCOPED_CAPABILITY
#define QUENLARIS_SCOPED_CAPABILITY QUENLARIS_THREAD_ANNOTATION(scoped_lockable)
#endif

// A member that may only be read or written with `mutex` held.
#ifndef QUENLARIS_GUARDED_BY
#define QUENLARIS_GUARDED_BY(mutex) \
  QUENLARIS_THREAD_ANNOTATION(guarded_by(mutex))
#endif

// A pointer member whose pointee may only be used with `mutex` held.
#ifndef QUENLARIS_PT_GUARDED_BY
#define QUENLARIS_PT_GUARDED_BY(mutex) \
  QUENLARIS_THREAD_ANNOTATION(pt_guarded_by(mutex))
#endif

// A function that its callers must call with these capabilities held.
#ifndef QUENLARIS_REQUIRES
#define QUENLARIS_REQUIRES(...) \
  QUENLARIS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// A function that returns with these capabilities held (none named: the
// object's own), having been called without them.
#ifndef QUENLARIS_ACQUIRE
#define QUENLARIS_ACQUIRE(...) \
  QUENLARIS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

// A function that returns without these capabilities, having been called
// with them.
#ifndef QUENLARIS_RELEASE
#define QUENLARIS_RELEASE(...) \
  QUENLARIS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// A function that must not be called with these capabilities held (it takes
// them itself).
#ifndef QUENLARIS_EXCLUDES
#define QUENLARIS_EXCLUDES(...) \
  QUENLARIS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
