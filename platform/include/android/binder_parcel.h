/*
 * Parcels of the binder C API: a byte buffer with a read/write position and a
 * table of the binder objects it holds.
 *
 * Every call returns a binder status code; a read fills its out-parameter only
 * on STATUS_OK and otherwise leaves the data position where it was. A parcel
 * holds a strong reference on every binder object written into it, dropped
 * when the parcel is deleted.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AIBinder;
typedef struct AIBinder AIBinder;

struct AParcel;
typedef struct AParcel AParcel;

/* A new empty parcel; the caller deletes it. */
AParcel* AParcel_create(void);
/* Null allowed. */
void AParcel_delete(AParcel* parcel);

int32_t AParcel_getDataSize(const AParcel* parcel);
int32_t AParcel_getDataPosition(const AParcel* parcel);
/* A negative position is STATUS_BAD_VALUE; a position past the data is
 * accepted and leaves every read failing with STATUS_NOT_ENOUGH_DATA. */
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);

/* A null binder is written as a null binder object. */
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
/* On STATUS_OK *binder holds a strong reference for the caller, or null.
 * STATUS_BAD_TYPE when the position holds no binder object. */
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
/* On STATUS_OK *status is a new status object for the caller. */
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

/* UTF-8 text of `length` bytes; a null string is (null, -1). */
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);

/* Called with the length including the terminating NUL, or -1 for a null
 * string. Returns false to refuse; otherwise stores in *buffer room for
 * `length` characters, which the parcel fills. */
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

/* A count of 0 may pass null data; a null array is (null, -1). */
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length);

/* Called with the element count, or -1 for a null array. */
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator);

binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);

#ifdef __cplusplus
}
#endif
