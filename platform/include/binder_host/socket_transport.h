/*
 * Host-only, for services and the tests of the socket transport: where the
 * registry keeps a service's socket, sessions with a socket path of one's own
 * choosing, stopping the thread pool, and the transport's limits. Nothing
 * that runs on a device includes this header.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Across processes ------------------------------------------------------
 *
 * Services register with AServiceManager_addService in a registry directory:
 * ZELNFC_REGISTRY_DIR when set, else $XDG_RUNTIME_DIR/zelnfc, else
 * /tmp/zelnfc-<uid>. These calls reach past it for tests.
 */

/* Where the socket of `instance` is (or would be) in the registry directory:
 * copies the path with its NUL into `buffer` when `size` allows and returns
 * its length, or -1 when the directory is refused or the path too long. */
int AHost_getServiceSocketPath(const char* instance, char* buffer, size_t size);

/* Opens a session with the service listening at `socketPath`, with the same
 * checks as AServiceManager_checkService (the service's uid must be this
 * process's) but no registry directory: the service's binder with one strong
 * reference for the caller, or null. */
AIBinder* AHost_checkServiceAt(const char* socketPath);

/* A socket connected to `socketPath` and nothing more (no hello), for tests
 * that speak the protocol themselves; close-on-exec; -1 on failure. */
int AHost_connectRaw(const char* socketPath);

/* Makes ABinderProcess_joinThreadPool return in every thread that joined the
 * pool, and ends the pool's own threads. Async-signal-safe once the process
 * has used the thread pool or registered a service; for a service's SIGTERM
 * handler (on a device the pool is never left). */
void AHost_stopThreadPool(void);

/* The socket transport's limits. */
typedef struct AHostSocketLimits {
    uint32_t protocolVersion;
    size_t frameHeaderSize;       /* bytes of every frame's fixed header */
    size_t maxFrameMetaSize;      /* object records and descriptors per frame */
    uint32_t maxObjectsPerTransaction;
    uint32_t maxDescriptorLength;
    uint32_t maxChannelsPerSession;
    uint32_t maxDumpArgs;
    size_t maxDumpArgBytes;
    int maxCallDepth;             /* nested calls on one thread */
    int sendDeadlineMs;           /* a peer that takes no frame for this long is dropped */
    int helloDeadlineMs;
    uint32_t defaultMaxPoolThreads;
    uint32_t maxPendingDumps;      /* dumps' descriptors a session keeps until their dumps come */
} AHostSocketLimits;

AHostSocketLimits AHost_getSocketLimits(void);

#ifdef __cplusplus
}
#endif
