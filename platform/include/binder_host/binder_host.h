/*
 * Host-only additions to the binder platform: connections that stand in for a
 * process boundary, and hooks for tests. Nothing that runs on a device
 * includes this header.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Connections ---------------------------------------------------------
 *
 * An in-process connection behaves like a process boundary: each request is
 * copied out as bytes plus binder objects and into a fresh parcel on the
 * serving side, and the reply likewise. While a remote binder lives, the
 * connection holds one strong reference on its local binder.
 */
typedef struct AHostConnection AHostConnection;

/* A new open in-process connection; the caller deletes it. */
AHostConnection* AHostConnection_newInProcess(void);

/* A remote binder for `local` over the connection, with one strong reference
 * for the caller. The same remote binder while it lives. Null when `local` is
 * null or remote, or when the connection is closed. */
AIBinder* AHostConnection_getRemote(AHostConnection* connection, AIBinder* local);

/* Closes the connection, which is a death: every later transaction on its
 * remote binders answers STATUS_DEAD_OBJECT, AIBinder_isAlive says false, the
 * death recipients linked to them are called once (on the closing thread, with
 * no platform lock held) and the references held on local binders are
 * dropped. Closing twice has no further effect. */
void AHostConnection_close(AHostConnection* connection);

/* Closes the connection if open and releases the caller's handle. Remote
 * binders that outlive it stay dead. Null allowed. */
void AHostConnection_delete(AHostConnection* connection);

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

/* ---- Stability ---------------------------------------------------------- */

/* Whether AIBinder_markVintfStability was applied to the binder. */
bool AHost_isVintfStable(const AIBinder* binder);

/* ---- Transaction size limit ------------------------------------------------
 *
 * Each request and each reply may hold at most this many bytes; beyond it a
 * transaction fails with STATUS_FAILED_TRANSACTION. The default is 1 MiB,
 * or ZELNFC_TRANSACTION_LIMIT (bytes) from the environment when set.
 */
size_t AHost_getTransactionLimit(void);
void AHost_setTransactionLimit(size_t bytes);

/* ---- Live counts ------------------------------------------------------------ */

typedef struct AHostLiveCounts {
    int64_t binders;  /* binder records, local and remote */
    int64_t weaks;    /* AIBinder_Weak references */
    int64_t parcels;
    int64_t statuses;
    int64_t connections;
} AHostLiveCounts;

AHostLiveCounts AHost_getLiveCounts(void);

/* ---- Call recorder --------------------------------------------------------
 *
 * While recording is on, every call of the binder C API appends its function
 * name and its first pointer argument (the object it acts on; null when it has
 * none), in order, from any thread.
 */
typedef struct AHostCall {
    const char* function; /* static text, e.g. "AIBinder_incStrong" */
    const void* object;
} AHostCall;

void AHost_setRecording(bool on);
/* Copies up to `capacity` recorded calls into `calls` (null allowed with
 * capacity 0) and returns how many are recorded in all. */
size_t AHost_getRecordedCalls(AHostCall* calls, size_t capacity);
void AHost_clearRecordedCalls(void);

/* ---- Fault injection --------------------------------------------------------
 *
 * Makes the nth call (1 for the next one) of the named function fail: a
 * function that returns a status returns `status`; one that returns a pointer
 * returns null; AIBinder_associateClass returns false. The AStatus factories
 * are the exception: a status is made with plain new, so a fault there ends
 * the process as a failed new does in a build without exceptions (abort()
 * after "out of memory for a status" on standard error). One fault per function
 * name is armed at a time; it disarms itself when it fires.
 *
 * The socket transport has fault points of its own under these names (the
 * status is not used; they are never recorded). Each counts in the whole
 * process, on every thread and socket: sessions' control sockets and channels
 * and the hellos that open them.
 *   "socket_send"          a frame about to be sent: nothing of it goes out.
 *   "socket_send_partial"  the same, after the first half of the frame went
 *                          out (as much of it as the socket takes at once).
 *   "socket_receive"       a receive that got bytes or the end of the stream:
 *                          what it got is lost.
 * When one fires the socket is shut down both ways and the operation fails,
 * as when the peer vanishes at that moment: the session it belongs to ends.
 */
void AHost_failCall(const char* function, uint32_t nth, binder_status_t status);
/* True while a fault armed on `function` has not fired yet. */
bool AHost_isFaultArmed(const char* function);
void AHost_clearFaults(void);

#define AHOST_FAULT_SOCKET_SEND "socket_send"
#define AHOST_FAULT_SOCKET_SEND_PARTIAL "socket_send_partial"
#define AHOST_FAULT_SOCKET_RECEIVE "socket_receive"

#ifdef __cplusplus
}
#endif
