/*
 * Host-only additions to the binder platform: connections that stand in for a
 * process boundary, and hooks for tests. Nothing that runs on a device
 * includes this header.
 *
 * It includes its parts, each of which may also be included on its own:
 *   <binder_host/inprocess_connection.h>  in-process connections
 *   <binder_host/socket_transport.h>      the socket transport's registry,
 *                                         thread pool stop and limits
 *   <binder_host/test_hooks.h>            stability, the transaction size
 *                                         limit, live counts, the call
 *                                         recorder, faults
 * The names of status codes are in <binder_host/status_names.h>, which this
 * header does not include.
 */
#pragma once

#include <binder_host/inprocess_connection.h>
#include <binder_host/socket_transport.h>
#include <binder_host/test_hooks.h>
