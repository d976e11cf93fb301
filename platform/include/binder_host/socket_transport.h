/*
 * Host-only, for services, tools and the tests of the socket transport: where
 * the registry keeps a service's socket, what it holds, a bounded wait for a
 * service, sessions with a socket path of one's own choosing, stopping the
 * thread pool, and the transport's limits. Nothing that runs on a device
 * includes this header.
 */
#pragma once

#include <stdbool.h>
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

/* Which setting chose the registry directory. */
typedef enum AHostRegistrySource {
    AHOST_REGISTRY_FROM_ZELNFC_REGISTRY_DIR = 0,
    AHOST_REGISTRY_FROM_XDG_RUNTIME_DIR = 1, /* $XDG_RUNTIME_DIR/zelnfc */
    AHOST_REGISTRY_FROM_UID = 2,             /* /tmp/zelnfc-<uid> */
} AHostRegistrySource;

/* The registry directory this process uses, whether or not it exists or is
 * accepted; makes nothing and prints nothing. Copies the path with its NUL
 * into `buffer` when `size` allows and returns its length; sets *source
 * when `source` is not null. */
int AHost_getRegistryDirectory(char* buffer, size_t size, AHostRegistrySource* source);

/* What the registry holds under an instance name. Liveness is tested by
 * connecting to the socket (and closing it before any hello, which a service
 * drops quietly), never by taking the registration's lock, so that a service
 * registering at that moment is not disturbed. */
typedef enum AHostServiceState {
    AHOST_SERVICE_ABSENT = 0,            /* no socket under the name */
    AHOST_SERVICE_LIVE = 1,              /* a service listens on the socket */
    AHOST_SERVICE_STALE = 2,             /* a socket nobody listens on: its service was killed */
    AHOST_SERVICE_DIRECTORY_REFUSED = 3, /* the directory may not be used (see the lookups'
                                            message on standard error) */
} AHostServiceState;

/* The state of `instance` in the registry directory; prints nothing. */
AHostServiceState AHost_getServiceState(const char* instance);

/* Calls onService once for each service socket in the registry directory, in
 * the order of the instance names, with the instance name, the socket's path
 * and whether a service listens on it (tested as AHost_getServiceState
 * does), on the calling thread. Returns the number of sockets (0 when the
 * directory does not exist yet) or -1 when the directory may not be used or
 * read. */
typedef void (*AHost_onService)(const char* instance, const char* socketPath, bool live,
                                void* cookie);
int AHost_listServices(AHost_onService onService, void* cookie);

/* One service socket as AHost_listServiceEntries lists it: the same as
 * AHost_listServices gives, and for a live service its process, from the
 * credentials of the socket it listens on (the connection that tests
 * liveness asks them): pid and uid, or -1 when not live; its name as
 * /proc/PID/comm gives it, or "" when unknown. The strings last for the
 * callback's call. */
typedef struct AHostServiceEntry {
    const char* instance;
    const char* socketPath;
    bool live;
    int32_t pid;
    int64_t uid;
    const char* processName;
} AHostServiceEntry;

typedef void (*AHost_onServiceEntry)(const AHostServiceEntry* entry, void* cookie);
/* AHost_listServices with the serving processes; the same return value. */
int AHost_listServiceEntries(AHost_onServiceEntry onService, void* cookie);

/* AServiceManager_waitForService with a bound: the binder of `instance`, with
 * one strong reference for the caller, as soon as it is registered, or null
 * once `milliseconds` have passed (0 or less: looks once) or when the
 * registry directory is refused. Waits on the calling thread and leaves no
 * other thread behind. */
AIBinder* AHost_waitForServiceFor(const char* instance, int32_t milliseconds);

/* How this thread's last lookup of a service across processes went
 * (AServiceManager_checkService, _getService, _waitForService,
 * AHost_waitForServiceFor, AHost_checkServiceAt): STATUS_OK when it found the
 * service, STATUS_PERMISSION_DENIED when the service refused the session (it
 * serves as many as it can, or this process holds its share of them), else
 * STATUS_NAME_NOT_FOUND. On a refusal the service's reason is copied with its
 * NUL into `reason` when `size` allows (null allowed with size 0). */
binder_status_t AHost_getLastLookupStatus(char* reason, size_t size);

/* Opens a session with the service listening at `socketPath`, with the same
 * checks as AServiceManager_checkService (the service's uid must be this
 * process's) but no registry directory: the service's binder with one strong
 * reference for the caller, or null. */
AIBinder* AHost_checkServiceAt(const char* socketPath);

/* AHost_checkServiceAt, on a session kept to the socket path whatever
 * ZELNFC_TRANSPORT says: for comparing the two paths in one process. */
AIBinder* AHost_checkServiceOverSocketAt(const char* socketPath);

/* A socket connected to `socketPath` and nothing more (no hello), for tests
 * that speak the protocol themselves; close-on-exec; -1 on failure. */
int AHost_connectRaw(const char* socketPath);

/* Makes ABinderProcess_joinThreadPool return in every thread that joined the
 * pool, and ends the pool's own threads. It also stops serving: the
 * listening sockets close and the registrations are released (another
 * service may register the names at once), and the sessions the process
 * accepted end; joinThreadPool returns once that is done. Async-signal-safe
 * once the process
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
    uint32_t maxDumpThreads;       /* dumps running at once, each on a thread of its own, shared by peer process */
    size_t maxControlBacklog;      /* control frames' bytes kept for a peer that does not read */
    size_t channelKeptCapacity;    /* storage a channel keeps between requests */
    int serveLingerMs;             /* the longest a pool thread waits on one channel */
    size_t maxSessions;            /* sessions a process serves at once */
    size_t maxSessionsPerPeer;     /* of those, one peer process's */
    int sessionIdleMs;             /* quiet for this long, a session may make way */
    size_t maxPendingHellosPerPeer;
    uint32_t maxPinnedPerSession;
    size_t maxImportedDescriptorBytes;
    size_t channelIdleCapacity;    /* storage a channel keeps once it has nothing to serve */
    /* Descriptors, under the process's limit of the moment (RLIMIT_NOFILE):
     * the budget of all its sessions together (the rest is its own reserve)
     * and one peer process's share of it, past which a descriptor is
     * refused; and, under any limit, the protocol's bound on one session,
     * past which the session ends. */
    size_t descriptorLimit;
    size_t descriptorBudget;
    size_t descriptorBudgetPerPeer;
    size_t descriptorBudgetPerSession;
    /* The shared-memory path: payload bytes of each of a channel's two slots
     * (a frame that fits goes there), or 0 when this process keeps to the
     * socket path (ZELNFC_TRANSPORT=socket); the longest a caller spins for
     * its reply, and a pool thread for a channel's next request (0 under
     * ZELNFC_SPIN=off). */
    size_t sharedMemorySlotBytes;
    int maxSpinUs;
    int maxServeSpinUs;
    /* Memory a peer decides the size of (frames that have begun to arrive
     * and are not complete, shared regions it made this process map), in
     * bytes: one peer process's ceiling, and the total of all peers
     * together, shared fairly among them (once it is spent, a frame of a
     * peer holding less than another is served by a session of the largest
     * holder's closing). A frame past the ceiling, or finding the total
     * spent with nobody to give way, ends its session; a region past either
     * has its channel refused. A frame begun and not complete within
     * frameDeadlineMs ends its session. */
    size_t peerMemoryShare;
    size_t processMemoryBudget;
    int frameDeadlineMs;
    /* A dump's reader that takes nothing for this long ends the dump. */
    int dumpStallMs;
} AHostSocketLimits;

AHostSocketLimits AHost_getSocketLimits(void);

/* What this process's sessions carried on the shared-memory path, counted
 * since it started: frames that went by a slot each way, frames that went on
 * the socket of a channel with a region (one-way calls, frames too large for
 * the slot), and doorbells rung for a peer asleep. */
typedef struct AHostSharedMemoryCounts {
    uint64_t slotFramesSent;
    uint64_t slotFramesReceived;
    uint64_t socketFramesBesideSlots;
    uint64_t doorbellsRung;
} AHostSharedMemoryCounts;

AHostSharedMemoryCounts AHost_getSharedMemoryCounts(void);

#ifdef __cplusplus
}
#endif
