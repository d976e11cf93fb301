/*
 * <assert.h> as the device's C library declares it, for the device-path build
 * under tests/device/ only: this directory goes ahead of the host's headers,
 * whose __assert has another signature (assertion, file, line) and so cannot
 * be called the way the object layer calls it on a device.
 *
 * As on a device, __assert and __assert2 report and end the process, and
 * never return; the test that links the device-path build defines them.
 */
#ifndef ZELNFC_DEVICE_ASSERT_H
#define ZELNFC_DEVICE_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

void __assert(const char* file, int line, const char* message) __attribute__((__noreturn__));
void __assert2(const char* file, int line, const char* function, const char* message)
        __attribute__((__noreturn__));

#ifdef __cplusplus
}
#endif

#endif /* ZELNFC_DEVICE_ASSERT_H */

/* Like any <assert.h>, assert() follows NDEBUG at each inclusion. */
#undef assert
#ifdef NDEBUG
#define assert(e) ((void)0)
#else
#define assert(e) ((e) ? (void)0 : __assert2(__FILE__, __LINE__, __PRETTY_FUNCTION__, #e))
#endif
