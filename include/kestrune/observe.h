/* What a host can see of the library beyond its two callbacks: events (a login or a packet given
 * up, the server silent or heard again, a login refused), the statistics of the connection, and
 * one sink for every text the library writes.
 *
 * For C++ hosts the functions take the CKestruneModule; kestrune/kestrune_c.h has the same for
 * the C handle. The exported class itself is unchanged: all of this is plain C functions beside
 * it, so hosts of either Windows compiler call them alike.
 *
 * Every function here runs on the module's thread, like the module's own methods. Installing
 * nothing changes nothing: the library then writes and does exactly what it did without them. */
#ifndef KESTRUNE_OBSERVE_H
#define KESTRUNE_OBSERVE_H

#include <stdint.h>

#include "kestrune/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- events ----------------------------------------------------------------------------- */

/* The login packet got no acknowledgement through its two resends and was given up, about 30 s
 * after it was sent (seq: its number, command: 2). The session stays as it is; log in again. */
#define KESTRUNE_EVENT_LOGIN_TIMEOUT 1
/* Any other packet was given up after two resends (seq and command: 3 logout, 4 keep-alive,
 * 5 data). */
#define KESTRUNE_EVENT_PACKET_GIVEN_UP 2
/* Nothing accepted from the server for more than 600000 ms: the moment UDP_NetCut first answers
 * true. Noticed by UDP_NetCut and by UDP_CheckSendQueue, whichever runs first; silent_ms is the
 * span. Comes once per silence. */
#define KESTRUNE_EVENT_SILENT 3
/* The first packet accepted after KESTRUNE_EVENT_SILENT; silent_ms is how long the silence was.
 * Comes before that packet's own callback. */
#define KESTRUNE_EVENT_HEARD 4
/* UDP_Login sent nothing; reason says why (KESTRUNE_LOGIN_REFUSED_*). */
#define KESTRUNE_EVENT_LOGIN_REFUSED 5

#define KESTRUNE_LOGIN_REFUSED_NO_KEY 1
/* The host text is not a dotted-decimal IPv4 address of one machine (the login carries the key
 * in clear, so it never goes to a broadcast address). */
#define KESTRUNE_LOGIN_REFUSED_ADDRESS 2

typedef struct kestrune_event {
    uint32_t size;      /* sizeof(kestrune_event) of the library that sends it */
    int32_t kind;       /* KESTRUNE_EVENT_* */
    uint16_t seq;       /* LOGIN_TIMEOUT, PACKET_GIVEN_UP: the packet's sequence number */
    uint16_t command;   /* LOGIN_TIMEOUT, PACKET_GIVEN_UP: the packet's command */
    int32_t reason;     /* LOGIN_REFUSED: KESTRUNE_LOGIN_REFUSED_*; otherwise 0 */
    uint32_t silent_ms; /* SILENT: the span so far; HEARD: the whole silence */
    uint32_t reserved;  /* 0 */
    const char* text;   /* one English sentence for a log, never NULL, valid during the call */
} kestrune_event;

/* Called on the module's thread from inside the library call or the message dispatch in which
 * the event happens. Any library function may be called from inside it, the module's methods
 * included; the module may also be destroyed there (the library lets go of it once the call that
 * sent the event returns). */
typedef void (*kestrune_event_callback)(void* user, const kestrune_event* event);

/* ---- statistics ------------------------------------------------------------------------- */

/* Counters of the connection. The same set twice: since the last login, and for the whole
 * process. */
typedef struct kestrune_counters {
    uint64_t datagrams_sent;          /* every datagram the system took, acknowledgements too */
    uint64_t bytes_sent;              /* their lengths, UDP payload only */
    uint64_t datagrams_received;      /* every datagram taken off the socket, refused ones too,
                                         strangers' included */
    uint64_t bytes_received;
    uint64_t packets_sent;            /* numbered packets (login, logout, keep-alive, data): the
                                         first send of each */
    uint64_t packets_resent;          /* resends by the sweep */
    uint64_t packets_acked;           /* queued packets the server acknowledged */
    uint64_t packets_given_up;        /* queued packets given up after two resends */
    uint64_t acks_sent;               /* acknowledgements of server packets */
    uint64_t packets_delivered;       /* server packets that passed every check and were handled:
                                         login replies, data, keep-alive replies */
    uint64_t duplicates_refused;      /* server packets the window had seen before */
    uint64_t refused_too_short;       /* datagrams shorter than the 20-byte header */
    uint64_t refused_too_long;        /* datagrams longer than 1024 bytes (never received whole,
                                         so not in datagrams_received) */
    uint64_t refused_foreign_sender;  /* datagrams from another address or port than the server */
    uint64_t refused_version;         /* a header version other than 1 */
    uint64_t refused_session;         /* another session's id */
    uint64_t refused_window;          /* numbers outside the window that were never seen */
    uint64_t unknown_commands;        /* accepted packets with a command the client has no use for */
    uint64_t receive_errors;          /* failed receives other than a datagram too long */
} kestrune_counters;

/* The caller sets size to sizeof(kestrune_statistics) before the call. The library fills as many
 * bytes as both it and the caller know, zeroes the rest of the caller's struct, and sets size to
 * the number of bytes it filled. New fields are only ever added at the end. */
typedef struct kestrune_statistics {
    uint32_t size;
    uint32_t send_queue_length;   /* packets sent and waiting for their acknowledgement */
    kestrune_counters session;    /* since the last login (all 0 before the first) */
    kestrune_counters process;    /* since the library was loaded, over every login and module */
    /* Round-trip time since the last login, from a packet's first send to its acknowledgement,
     * in ms of the tick counter. Packets that were resent are not sampled (whose send the
     * acknowledgement answers is unknown). smoothed and variation follow RFC 6298; all 0 while
     * rtt_samples is 0. */
    uint32_t rtt_samples;
    uint32_t rtt_last_ms;
    uint32_t rtt_smoothed_ms;
    uint32_t rtt_variation_ms;
    uint32_t rtt_min_ms;
    /* ms since the server's last accepted packet, or since the module was made when none has
     * come yet: the span that UDP_NetCut compares with 600000. */
    uint32_t ms_since_heard;
} kestrune_statistics;

/* ---- the log sink ----------------------------------------------------------------------- */

/* Where a text would go without a sink. */
#define KESTRUNE_LOG_TRANSPORT 1   /* a transport line: standard output */
#define KESTRUNE_LOG_ERROR 2       /* a refused request or an unknown command: standard error */
#define KESTRUNE_LOG_DEBUGGER 3    /* debugger output (Windows: OutputDebugStringA) */
#define KESTRUNE_LOG_MESSAGE_BOX 4 /* a message box (POSIX: a line on standard error) */

#define KESTRUNE_LOG_LEVEL_DEBUG 0
#define KESTRUNE_LOG_LEVEL_INFO 1
#define KESTRUNE_LOG_LEVEL_WARNING 2
#define KESTRUNE_LOG_LEVEL_ERROR 3

typedef struct kestrune_log_text {
    uint32_t size;      /* sizeof(kestrune_log_text) of the library that sends it */
    int32_t channel;    /* KESTRUNE_LOG_* */
    int32_t level;      /* KESTRUNE_LOG_LEVEL_* */
    uint32_t length;    /* bytes of text, without the terminator */
    const char* text;   /* the bytes the library writes, without a line end, zero-terminated;
                           debugger texts may be in the GBK code page (936) */
    const char* utf8;   /* the same text in UTF-8 (the same pointer when it is ASCII) */
} kestrune_log_text;

typedef void (*kestrune_log_sink)(void* user, const kestrune_log_text* text);

/* One sink for every text of the library, process-wide, texts written while the library loads
 * included. keep_defaults nonzero: each text still goes where it went before as well; 0: only
 * to the sink (nothing on standard output or standard error, no debugger output). NULL removes
 * the sink and restores the defaults. The sink runs on the thread that writes the text, the
 * module's; it must not call kestrune_set_log_sink. */
KESTRUNE_API void kestrune_set_log_sink(kestrune_log_sink sink, void* user, int32_t keep_defaults);

#ifdef __cplusplus
} /* extern "C" */

class CKestruneModule;

extern "C" {
/* One event callback per module (copies of a module share it); NULL removes it. Returns 0, or
 * -1 for a null module or a module that has no link (a second module, idle). */
KESTRUNE_API int32_t kestrune_cxx_set_event_callback(CKestruneModule* module,
                                                     kestrune_event_callback callback, void* user);
/* Fills *statistics (see kestrune_statistics for its size). Allocates nothing. Returns 0, or -1
 * for a null argument, a size below 8 or a module without a link. */
KESTRUNE_API int32_t kestrune_cxx_get_statistics(const CKestruneModule* module,
                                                 kestrune_statistics* statistics);
}

namespace kestrune {

inline int32_t setEventCallback(CKestruneModule& module, kestrune_event_callback callback,
                                void* user) {
    return kestrune_cxx_set_event_callback(&module, callback, user);
}

// The statistics as a value; all zero (size included) for a module without a link.
inline kestrune_statistics statistics(const CKestruneModule& module) {
    kestrune_statistics out{};
    out.size = sizeof out;
    if (kestrune_cxx_get_statistics(&module, &out) != 0) out = kestrune_statistics{};
    return out;
}

} // namespace kestrune
#endif

#endif
