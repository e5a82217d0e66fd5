/* Kestrune for C hosts: the module behind an opaque handle, its two callbacks as function
 * pointers with a user pointer, and fixed-width types throughout.
 *
 * The rules of the C++ module hold here too: create the module on the thread that runs the
 * message loop (kestrune/message_loop.h on POSIX), make every call on that thread (a call from
 * another thread is refused), log in before anything else, and sweep the send queue about once a
 * second. One module per process: while one is alive, on any thread, kestrune_module_create
 * returns NULL with KESTRUNE_ERROR_BUSY (two threads that create and destroy modules at the same
 * time get one live module at a time, never two); once it is destroyed the next create succeeds.
 *
 * Every operation checks its arguments and returns KESTRUNE_OK or a negative KESTRUNE_ERROR_*
 * code; a refused call sends nothing and changes nothing, and kestrune_last_error_text says why.
 * No C++ exception leaves these calls. */
#ifndef KESTRUNE_C_H
#define KESTRUNE_C_H

#include <stdint.h>

#include "kestrune/export.h"
#include "kestrune/message_loop.h"
#include "kestrune/observe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kestrune_module kestrune_module;

/* Data from the server. data points into the received datagram and is valid only until the
 * callback returns; it is NULL (and length 0) when the packet's block was cut short. */
typedef void (*kestrune_data_callback)(void* user, const uint8_t* data, uint16_t length,
                                       uint16_t code1, uint16_t code2);
/* The server's reply code to a login, 0 to 255. */
typedef void (*kestrune_login_reply_callback)(void* user, uint16_t code);
/* One text of the library's debugger output (bytes as written; the received-packet line is in
 * the GBK code page). */
typedef void (*kestrune_text_callback)(void* user, const char* text);

#define KESTRUNE_OK 0
/* A null handle, a null pointer where bytes are needed, or a value out of range. */
#define KESTRUNE_ERROR_ARGUMENT (-1)
/* The call is not allowed now (destroying the module from inside one of its callbacks). */
#define KESTRUNE_ERROR_STATE (-2)
/* The library could not do it (out of memory). */
#define KESTRUNE_ERROR_INTERNAL (-3)
/* Called from a thread other than the one that created the module: its socket's notifications
 * come only to that thread, and the socket must be closed there. */
#define KESTRUNE_ERROR_THREAD (-4)
/* kestrune_module_create: another module is alive in this process. */
#define KESTRUNE_ERROR_BUSY (-5)

/* The longest block kestrune_send_data accepts. */
#define KESTRUNE_MAX_DATA_BLOCK 994

/* Either callback may be NULL (its events are then dropped). Returns NULL when another module is
 * alive in this process (kestrune_last_error: KESTRUNE_ERROR_BUSY) or when memory runs out
 * (KESTRUNE_ERROR_INTERNAL). */
KESTRUNE_API kestrune_module* kestrune_module_create(kestrune_data_callback on_data,
                                                     kestrune_login_reply_callback on_login_reply,
                                                     void* user);
/* Destroys the module and closes its socket. Refused (KESTRUNE_ERROR_STATE) inside one of the
 * module's callbacks, where the library still uses the session. */
KESTRUNE_API int32_t kestrune_module_destroy(kestrune_module* module);

/* host: IPv4 text as inet_addr reads it (no name lookup), a unicast address (not 0.0.0.0/8,
 * 224.0.0.0/4 or 240.0.0.0/4); key: exactly 8 bytes, read during the call. */
KESTRUNE_API int32_t kestrune_login(kestrune_module* module, const char* host, uint16_t port,
                                    uint32_t user_id, const uint8_t* key);
KESTRUNE_API int32_t kestrune_logout(kestrune_module* module);
/* Whether UDP_Login (and kestrune_login, within its 15 characters) takes host as a server
 * address: KESTRUNE_OK, with the four address bytes in address unless it is NULL, or
 * KESTRUNE_ERROR_ARGUMENT. For hosts that check a text before they log in with it. */
KESTRUNE_API int32_t kestrune_parse_host(const char* host, uint8_t* address);
/* Retransmits what has waited 10 seconds and gives up what was resent twice. */
KESTRUNE_API int32_t kestrune_check_send_queue(kestrune_module* module);
KESTRUNE_API int32_t kestrune_send_keep_alive(kestrune_module* module);
/* length bytes at data (at most KESTRUNE_MAX_DATA_BLOCK; data may be NULL when length is 0),
 * copied during the call. */
KESTRUNE_API int32_t kestrune_send_data(kestrune_module* module, const uint8_t* data,
                                        uint16_t length, uint16_t code1, uint16_t code2);
/* 1 when nothing has been heard from the server for more than 600000 ms, 0 otherwise, or a
 * negative error code. */
KESTRUNE_API int32_t kestrune_net_cut(kestrune_module* module);

/* Events of the module (kestrune/observe.h: a login or a packet given up, the server silent or
 * heard again, a login refused), one callback per module; NULL removes it. The callback may call
 * any function of this API except kestrune_module_destroy, which is refused there as inside the
 * other callbacks. kestrune_login's own refusals (KESTRUNE_ERROR_ARGUMENT for a missing key, or
 * a host text that is missing or no unicast IPv4 address) come as KESTRUNE_EVENT_LOGIN_REFUSED
 * too. */
KESTRUNE_API int32_t kestrune_set_event_callback(kestrune_module* module,
                                                 kestrune_event_callback callback, void* user);
/* Fills *statistics; set statistics->size = sizeof(kestrune_statistics) first (see
 * kestrune/observe.h). Allocates nothing. KESTRUNE_ERROR_ARGUMENT for a null pointer or a size
 * below 8. */
KESTRUNE_API int32_t kestrune_get_statistics(kestrune_module* module,
                                             kestrune_statistics* statistics);

/* The version of the library actually loaded, which may be newer than the headers the host was
 * compiled against (KESTRUNE_VERSION_* in kestrune/version.h): (major << 16) | (minor << 8) |
 * patch, and the same as the text "major.minor.patch" (static storage: never freed). */
KESTRUNE_API uint32_t kestrune_version(void);
KESTRUNE_API const char* kestrune_version_string(void);

/* Why the calling thread's latest call of the functions above (kestrune_module_create to
 * kestrune_net_cut) failed: the KESTRUNE_ERROR_* code it returned, or for a NULL from
 * kestrune_module_create the reason; KESTRUNE_OK when that call succeeded. Kept per thread, like
 * errno, and left alone by every other call. */
KESTRUNE_API int32_t kestrune_last_error(void);
/* The same reason as one English sentence ("" after a call that succeeded), for messages: a
 * static text, valid for the life of the process, that never quotes an argument. */
KESTRUNE_API const char* kestrune_last_error_text(void);

/* Receives the library's debugger output (silent by default on POSIX; on Windows the texts also
 * go to the debugger). NULL stops it. Process-wide. */
KESTRUNE_API void kestrune_set_debug_output(kestrune_text_callback sink, void* user);

#ifdef __cplusplus
}
#endif

#endif
