/*
 * The process's binder thread pool, which serves incoming transactions.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the pool's threads; calling it again has no further effect. */
void ABinderProcess_startThreadPool(void);

/* The most threads that serve incoming calls, those the pool started and
 * those that joined it together (15 unless set). With 0 the pool starts no
 * thread of its own and one thread that joins serves alone. False once the
 * pool has started. */
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);

/* The calling thread joins the pool and serves incoming calls; while the
 * pool already has its most threads, it waits for one of them to end. */
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}
#endif
