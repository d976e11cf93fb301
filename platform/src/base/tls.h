// Thread-local storage of the platform library.
//
// The library is linked into the programs that use it, so its thread-locals
// can live in the static TLS block: an access is then one load relative to
// the thread pointer instead of a call into the dynamic loader. The few
// bytes fit the surplus that the loader keeps for libraries opened later.
// (A thread-local that needs dynamic initialisation still goes through the
// loader for its guard.)
#pragma once

#if defined(__GNUC__)
#define BINDER_HOST_TLS thread_local __attribute__((tls_model("initial-exec")))
#else
#define BINDER_HOST_TLS thread_local
#endif
