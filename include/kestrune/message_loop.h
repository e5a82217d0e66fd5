/* The message loop for POSIX hosts.
 *
 * The library owns no thread: socket notifications are delivered on the thread that created the
 * socket (the thread that constructed the module), and only while that thread dispatches. A host
 * either calls kestrune_dispatch from its loop, or watches the descriptors itself and calls
 * kestrune_dispatch(0) when one of them is readable.
 *
 * On Windows the thread's ordinary message loop (GetMessage/DispatchMessage) delivers the
 * notifications; these calls then dispatch waiting window messages of the calling thread. */
#ifndef KESTRUNE_MESSAGE_LOOP_H
#define KESTRUNE_MESSAGE_LOOP_H

#include "kestrune/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits up to timeout_ms milliseconds (0: do not wait, negative: wait until something arrives)
 * for notifications of the calling thread's sockets and delivers every one that is waiting.
 * Returns the number of notifications delivered, or -1 when waiting failed. */
KESTRUNE_API int kestrune_dispatch(int timeout_ms);

/* Writes up to capacity descriptors that the calling thread's sockets wait on into fds, each to
 * be watched for readability, and returns how many there are in all (which may exceed capacity).
 * Not meaningful on Windows, where it returns 0. */
KESTRUNE_API int kestrune_watch_descriptors(int* fds, int capacity);

#ifdef __cplusplus
}
#endif

#endif
