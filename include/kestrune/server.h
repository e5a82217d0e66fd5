/* Kestrune's server side for C hosts: the other end of the client's wire. One server owns one
 * UDP socket (or one per thread in kestrune_server_run), keeps a session per client endpoint,
 * answers logins, decrypts the clients' data with their login keys, acknowledges, numbers and
 * resends its own packets, and answers keep-alives. The program decides what a login gets and
 * what data means, through three handlers.
 *
 * Threads: kestrune_server_dispatch is driven by one thread at a time, and the handlers run on
 * that thread, inside it. kestrune_server_run serves on threads of its own until
 * kestrune_server_stop; each session lives on one of them, and its handlers run there.
 * kestrune_server_send, kestrune_server_end_session and the queries may be called from any
 * thread, inside a handler too.
 *
 * Inside a handler every function may be called, with two refusals (KESTRUNE_ERROR_STATE):
 * kestrune_server_dispatch and kestrune_server_run (the server is already being driven), and
 * kestrune_server_destroy (the server is in use below the handler). Ending a session inside a
 * handler is allowed: the session takes no more sends at once, and is gone, with its on_end,
 * once the datagram being handled is done.
 *
 * Every int32_t function returns KESTRUNE_OK (or a count, where it says so) or a negative
 * KESTRUNE_ERROR_* code of kestrune/kestrune_c.h; kestrune_last_error_text says why. No C++
 * exception leaves these calls. POSIX only: not built on Windows. */
#ifndef KESTRUNE_SERVER_H
#define KESTRUNE_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "kestrune/export.h"
#include "kestrune/kestrune_c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kestrune_server kestrune_server;

/* The session is gone: its handle names nothing from now on. */
#define KESTRUNE_SERVER_END_LOGOUT 1   /* the client logged out */
#define KESTRUNE_SERVER_END_IDLE 2     /* nothing heard from it for idle_ms */
#define KESTRUNE_SERVER_END_REPLACED 3 /* a new login from its endpoint took its place */
#define KESTRUNE_SERVER_END_GIVEN_UP 4 /* its login reply was never acknowledged */
#define KESTRUNE_SERVER_END_ENDED 5    /* the program ended it (kestrune_server_end_session) */

/* kestrune_server_send: the session's queue of unacknowledged packets is full (or the budget of
 * bytes in flight is spent); nothing was queued. Try again once the client has acknowledged. */
#define KESTRUNE_ERROR_SERVER_FULL (-10)
/* kestrune_server_send, kestrune_server_end_session: no such session (never, or no longer). */
#define KESTRUNE_ERROR_NO_SESSION (-11)
/* kestrune_server_create: the socket could not be made or bound (the port in use, say). */
#define KESTRUNE_ERROR_SOCKET (-12)

/* The longest block kestrune_server_send takes. */
#define KESTRUNE_SERVER_MAX_BLOCK 998

typedef struct kestrune_server_handlers {
    uint32_t size; /* sizeof(kestrune_server_handlers) */
    /* A new session: return the login reply's code (0..255) to accept it, or a negative value
       to refuse it (nothing is kept, nothing is sent). key: the login's 8 bytes, valid during
       the call. The session exists once this returns (a send inside it is refused). */
    int (*on_login)(void* user, uint64_t session, uint32_t user_id, const uint8_t key[8]);
    /* A data block from the client, decrypted, once per client packet; data is valid during the
       call. The first block sent to this session from inside the call carries the packet's
       acknowledgement. */
    void (*on_data)(void* user, uint64_t session, uint16_t code1, uint16_t code2,
                    const uint8_t* data, uint16_t length);
    /* The session ended; reason: KESTRUNE_SERVER_END_*. */
    void (*on_end)(void* user, uint64_t session, int reason);
} kestrune_server_handlers;

/* Every field 0 means its default; set size = sizeof(kestrune_server_options). A library older
 * than the header reads the fields it knows; one newer takes defaults for those past size. */
typedef struct kestrune_server_options {
    uint32_t size;
    uint32_t max_sessions;       /* confirmed sessions (that acknowledged a packet): 10000 */
    uint32_t max_unconfirmed;    /* sessions not yet confirmed, a budget of their own: 1000 */
    uint32_t idle_ms;            /* a session silent this long is ended: 120000 */
    uint32_t resend_ms;          /* a packet unacknowledged this long goes again: 1000 */
    uint32_t max_resends;        /* resends to an unconfirmed session before it is given up: 2 */
    uint32_t takeover_ms;        /* a login with another key replaces a confirmed session only
                                    after it has been silent this long: 30000 */
    uint32_t threads;            /* kestrune_server_run: threads (and sockets): 1 */
    uint64_t max_bytes_in_flight; /* server packets held unacknowledged, all sessions: 64 MiB */
    /* A bad network on the server's side, for tests (each 0 to 1): datagrams dropped, doubled,
       held back behind the next one, in either direction, decided by seed. */
    double loss;
    double duplicate;
    double reorder;
    uint64_t seed;
    /* Time on the way for every datagram, in either direction: delay_ms, give or take up to
       jitter_ms (uniform, drawn per datagram by seed, never below 0), each at most 60000; with
       jitter a later datagram may overtake an earlier one. At most 8192 datagrams are on the way
       in each direction (per thread); one more is dropped. */
    uint32_t delay_ms;
    uint32_t jitter_ms;
} kestrune_server_options;

/* What the server has done, since it was created. */
typedef struct kestrune_server_stats {
    uint32_t size; /* set to sizeof(kestrune_server_stats) before the call */
    uint32_t reserved;
    uint64_t sessions;          /* alive now */
    uint64_t unconfirmed;       /* of which not yet confirmed */
    uint64_t pending;           /* server packets held now (in flight and waiting) */
    uint64_t bytes_in_flight;   /* their bytes */
    uint64_t refused_logins;    /* beyond max_sessions or max_unconfirmed */
    uint64_t refused_takeover;  /* logins that would have replaced a live confirmed session */
    uint64_t refused_by_program; /* logins on_login refused */
    uint64_t stale_logins;      /* copies of logins of sessions already ended */
    uint64_t expired;           /* sessions ended for silence */
    uint64_t given_up;          /* packets given up (to unconfirmed sessions) */
    uint64_t resends;
    uint64_t withheld;          /* datagrams not sent to an unconfirmed endpoint */
    uint64_t busy;              /* client data refused while its session's queue was full */
    uint64_t over_budget;       /* data refused and sends refused past max_bytes_in_flight */
    uint64_t too_old;
    uint64_t copies;
    uint64_t bad_packets;
    uint64_t unknown_sessions;
    uint64_t refused_data;
    uint64_t datagrams_received;
    uint64_t datagrams_sent;
    uint64_t send_failures;     /* datagrams the system refused to send */
} kestrune_server_stats;

/* One session, as the server sees it. */
typedef struct kestrune_server_session_info {
    uint32_t size;        /* set to sizeof(kestrune_server_session_info) before the call */
    uint8_t address[4];   /* the client's IPv4 address, in the order it is written */
    uint16_t port;        /* the client's port */
    uint16_t reserved;
    uint32_t user_id;     /* of its login */
    uint32_t session_id;  /* the client's number for the session, from its login */
    uint32_t confirmed;   /* 1 once the client has acknowledged a packet of the server's */
    uint32_t pending;     /* the server's packets for it not yet acknowledged */
    uint64_t bytes_received; /* at its endpoint, across its logins (counted up to 2^32 - 1) */
    uint64_t bytes_sent;
} kestrune_server_session_info;

/* One line of the server's event log (what kestrune-server prints), valid during the call. */
typedef void (*kestrune_server_log_callback)(void* user, const char* line);

/* bind: dotted IPv4 (0.0.0.0 allowed here, multicast and broadcast refused); port 0 = a free one.
 * handlers: copied; size must be at least up to on_end; any handler may be NULL (a NULL on_login
 * accepts every login with code 0). NULL on failure, with kestrune_last_error set. */
KESTRUNE_API kestrune_server* kestrune_server_create(const char* bind, uint16_t port,
                                                     const kestrune_server_handlers* handlers,
                                                     void* user);
/* The same with options (NULL: every default). */
KESTRUNE_API kestrune_server* kestrune_server_create_with(const char* bind, uint16_t port,
                                                          const kestrune_server_handlers* handlers,
                                                          void* user,
                                                          const kestrune_server_options* options);
/* The bound port, or a negative error code. */
KESTRUNE_API int kestrune_server_port(const kestrune_server* server);
/* Waits up to timeout_ms (0: not at all, negative: until something comes) for datagrams, handles
 * what came and what fell due (resends, silences): the number of datagrams handled, or a negative
 * error code. One thread drives; the handlers run inside. */
KESTRUNE_API int kestrune_server_dispatch(kestrune_server* server, int timeout_ms);
/* Serves on options.threads threads until kestrune_server_stop (from a handler, a signal-safe
 * context excepted, or another thread); returns KESTRUNE_OK then. On Linux each thread has its
 * own socket on the same port (SO_REUSEPORT): the system keeps each client endpoint on one. */
KESTRUNE_API int kestrune_server_run(kestrune_server* server);
/* Makes kestrune_server_run return soon (and a dispatch under way return early). Any thread. */
KESTRUNE_API int kestrune_server_stop(kestrune_server* server);
/* A data block to a session (length at most KESTRUNE_SERVER_MAX_BLOCK; data may be NULL when
 * length is 0), copied during the call, numbered and resent until acknowledged. */
KESTRUNE_API int kestrune_server_send(kestrune_server* server, uint64_t session, uint16_t code1,
                                      uint16_t code2, const uint8_t* data, uint16_t length);
/* Ends a session: nothing more is sent to it, on_end comes with KESTRUNE_SERVER_END_ENDED. */
KESTRUNE_API int kestrune_server_end_session(kestrune_server* server, uint64_t session);
/* Fills *stats (stats->size set first; at least 8). */
KESTRUNE_API int kestrune_server_get_stats(kestrune_server* server, kestrune_server_stats* stats);
/* Fills *info (info->size set first; at least 8) for a session, from the thread that drives it
 * (inside its handlers, or the thread that calls kestrune_server_dispatch): KESTRUNE_ERROR_THREAD
 * from another. KESTRUNE_ERROR_NO_SESSION for a handle that names none. */
KESTRUNE_API int kestrune_server_get_session_info(kestrune_server* server, uint64_t session,
                                                  kestrune_server_session_info* info);
/* Every event line of the server goes to sink (NULL: none, the default, which costs nothing). */
KESTRUNE_API int kestrune_server_set_log(kestrune_server* server,
                                         kestrune_server_log_callback sink, void* user);
/* Closes the socket and lets go of every session (no on_end for them). Refused inside a handler
 * (kestrune_last_error: KESTRUNE_ERROR_STATE) and while kestrune_server_run serves. NULL: nothing. */
KESTRUNE_API void kestrune_server_destroy(kestrune_server* server);

#ifdef __cplusplus
}
#endif

#endif
