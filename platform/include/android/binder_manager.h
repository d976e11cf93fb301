/*
 * The service registry: services register their binders under instance
 * names, clients look them up.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers `binder` under `instance`; the registry takes a reference of its
 * own (the caller keeps its own). EX_NONE on success. */
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);

/* The binder registered under `instance`, with one strong reference for the
 * caller, or null at once when there is none. */
AIBinder* AServiceManager_checkService(const char* instance);

/* Like AServiceManager_checkService, but waits until the instance is
 * registered. */
AIBinder* AServiceManager_waitForService(const char* instance);

/* Like AServiceManager_waitForService, but gives up after a few seconds (5)
 * and returns null. Older code uses it; new code calls checkService or
 * waitForService. */
AIBinder* AServiceManager_getService(const char* instance);

#ifdef __cplusplus
}
#endif
