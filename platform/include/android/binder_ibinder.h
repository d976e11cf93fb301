/*
 * Binder classes, binder objects, weak references and transactions of the
 * binder C API.
 *
 * Reference counting: AIBinder_new, AIBinder_Weak_promote and
 * AParcel_readStrongBinder hand the caller one strong reference, which it
 * drops with AIBinder_decStrong. A local binder calls its class's onDestroy
 * with its user data once, when its last strong reference goes. All counts
 * are atomic; every call here may be made from any thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
    FLAG_ONEWAY = 0x01,
};

struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;

struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

/* A new class, or null. Classes live until the process ends. */
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

/* A new local binder with one strong reference for the caller; its user data
 * is onCreate(args). Null for a null class. */
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

/* Null allowed for both. */
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

/* True when the binder has, or now takes, this class: a local binder keeps
 * the class it was made with; a remote binder takes a class whose descriptor
 * equals the remote object's. */
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
/* A local binder's user data; null for a remote one. */
void* AIBinder_getUserData(AIBinder* binder);

/* On STATUS_OK *in is a new request parcel that already holds the interface
 * token of the binder's class. */
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
/* Takes over *in (also on failure, leaving it null); on STATUS_OK *out holds
 * the reply, which the caller deletes. */
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

/* Null allowed: gives a weak reference that never promotes. */
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
/* Null allowed. */
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
/* A strong reference for the caller, or null once the binder has died. */
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

/* ---- Death notification ---------------------------------------------------
 *
 * A recipient linked to a remote binder is called once, with its cookie, when
 * the binder's process dies or its connection closes, on a platform thread
 * with no platform lock held.
 */
struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);

/* A new recipient; the caller deletes it. Null for a null callback. */
AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
/* Unlinks it from every binder. Null allowed. */
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

/* STATUS_DEAD_OBJECT for a binder that is already dead, STATUS_INVALID_OPERATION
 * for a local binder. */
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
/* STATUS_NAME_NOT_FOUND when that recipient and cookie are not linked. */
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

/* The uid and pid of the process that sent the transaction being served on
 * this thread; this process's own outside a transaction. */
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

#ifdef __cplusplus
}
#endif
