/* Every datagram the library sends or receives, handed to the host as it crosses the socket: for
 * hosts that record the wire (kestrune-client --pcap) or show it while debugging.
 *
 * The tap sees the bytes exactly as the network does. The login packet carries the 8-byte key in
 * clear, so whatever the tap keeps holds the key too: store it like the key itself.
 *
 * Sent datagrams are tapped once the system accepted them; received ones as they come off the
 * socket, before any check (short ones and ones from other senders included). A datagram longer
 * than 1024 bytes is a receive error and never reaches the tap. */
#ifndef KESTRUNE_DATAGRAM_TAP_H
#define KESTRUNE_DATAGRAM_TAP_H

#include <stdint.h>

#include "kestrune/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kestrune_datagram {
    int32_t received;         /* 1: received by the library, 0: sent by it */
    const uint8_t* bytes;     /* valid only during the call */
    uint32_t length;
    uint8_t peer_address[4];  /* the server's address (or a stranger's), as in dotted form */
    uint16_t peer_port;
    uint16_t local_port;      /* the library's socket */
} kestrune_datagram;

typedef void (*kestrune_datagram_tap)(void* user, const kestrune_datagram* datagram);

/* Called on the library's thread for each datagram, inside the call that sends it or the
 * notification that receives it. NULL stops it. Process-wide. */
KESTRUNE_API void kestrune_set_datagram_tap(kestrune_datagram_tap tap, void* user);

#ifdef __cplusplus
}
#endif

#endif
