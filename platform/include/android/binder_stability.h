/* Stability marks of binders. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AIBinder;
typedef struct AIBinder AIBinder;

/* Transaction flag of vendor-private transactions. */
enum {
    FLAG_PRIVATE_VENDOR = 0x10000000,
};

/* Marks a binder as stable across the system and vendor partitions.
 * A null binder: no effect. */
void AIBinder_markVintfStability(AIBinder* binder);

#ifdef __cplusplus
}
#endif
