/*
 * Host-only, for users of the library: in-process connections, with which a
 * client and a service in one process talk as they would across a process
 * boundary (a client's tests, examples). Nothing that runs on a device
 * includes this header.
 */
#pragma once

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

#ifdef __cplusplus
}
#endif
