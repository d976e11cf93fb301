/*
 * Host-only, for tests: whether a binder is VINTF-stable, the transaction
 * size limit (which tests lower to reach it cheaply), live-object counts,
 * the call recorder and fault injection. Nothing that runs on a device
 * includes this header.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Why this thread's last AIBinder_transact failed for a size, if it did, for
 * tools that tell their users which limit to raise: `refused` is 0 when it
 * was not refused for its size; `reply` says whether the reply (1) or the
 * request (0) was too large; `peers` whether the limit was the peer's, as
 * its hello gave it (1), or this process's own (0). The status stays
 * STATUS_FAILED_TRANSACTION.
 *
 * `unsent` is 1 when the service answered STATUS_FAILED_TRANSACTION itself
 * instead of a reply, as a service does with a reply over this process's
 * limit, which this process's hello told it (`limit`; `reply` is 1, `peers`
 * 0). The reply's size is not known then (`size` is 0), nor, for certain,
 * that its size was the reason. */
typedef struct AHostSizeRefusal {
    int refused;
    int reply;
    int peers;
    size_t size;   /* bytes of the request or the reply */
    size_t limit;  /* the limit it was over */
    int unsent;
} AHostSizeRefusal;

AHostSizeRefusal AHost_getLastSizeRefusal(void);

/* ---- The transaction trace (ZELNFC_TRACE) ------------------------------------
 *
 * The platform knows a transaction by its interface's descriptor and code
 * alone. A program that knows the interface names its methods here, and the
 * trace's lines on standard error (ZELNFC_TRACE=1) name them too, as
 * "DESCRIPTOR NAME code N". The name is copied; naming a code again replaces
 * its name. Any thread. */
void AHost_nameTraceMethod(const char* descriptor, uint32_t code, const char* name);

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
 *
 * The shared-memory path has these, counted on every frame that goes by a
 * slot (the status is not used):
 *   "shm_corrupt_header"        the frame is published under a header that
 *                               breaks the slot's rules;
 *   "shm_exit_before_doorbell"  the frame is published, and the process then
 *                               exits at once (status 86), before it rings a
 *                               reader that may be asleep;
 *   "shm_no_doorbell"           the frame is published and its reader, should
 *                               it be asleep, is never rung.
 */
void AHost_failCall(const char* function, uint32_t nth, binder_status_t status);
/* True while a fault armed on `function` has not fired yet. */
bool AHost_isFaultArmed(const char* function);
void AHost_clearFaults(void);

#define AHOST_FAULT_SOCKET_SEND "socket_send"
#define AHOST_FAULT_SOCKET_SEND_PARTIAL "socket_send_partial"
#define AHOST_FAULT_SOCKET_RECEIVE "socket_receive"
#define AHOST_FAULT_SHM_CORRUPT_HEADER "shm_corrupt_header"
#define AHOST_FAULT_SHM_EXIT_BEFORE_DOORBELL "shm_exit_before_doorbell"
#define AHOST_FAULT_SHM_NO_DOORBELL "shm_no_doorbell"

#ifdef __cplusplus
}
#endif
