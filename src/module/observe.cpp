// The functions of kestrune/observe.h that take the C++ module: its event callback and its
// statistics.
#include "kestrune/observe.h"

#include <cstring>

#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "platform/platform.h"
#include "transport/server_session.h"

// The library's internals, for the exported functions defined here.
using namespace kestrune;

namespace {

constexpr int32_t kRefused = -1;

// The result has no initialiser and is filled one field at a time, so a counter added to
// kestrune_counters must be assigned here too, or the host reads an indeterminate value.
kestrune_counters publicCounters(const TransportCounters& c) {
    kestrune_counters out;
    out.datagrams_sent = c.datagramsSent;
    out.bytes_sent = c.bytesSent;
    out.datagrams_received = c.datagramsReceived;
    out.bytes_received = c.bytesReceived;
    out.packets_sent = c.packetsSent;
    out.packets_resent = c.packetsResent;
    out.packets_acked = c.packetsAcked;
    out.packets_given_up = c.packetsGivenUp;
    out.acks_sent = c.acksSent;
    out.packets_delivered = c.packetsDelivered;
    out.duplicates_refused = c.duplicatesRefused;
    out.refused_too_short = c.refusedTooShort;
    out.refused_too_long = c.refusedTooLong;
    out.refused_foreign_sender = c.refusedForeignSender;
    out.refused_version = c.refusedVersion;
    out.refused_session = c.refusedSession;
    out.refused_window = c.refusedWindow;
    out.unknown_commands = c.unknownCommands;
    out.receive_errors = c.receiveErrors;
    return out;
}

} // namespace

extern "C" {

// Replaces whatever callback the link had; a null one clears it. Returns 0, or kRefused when
// linkOf yields no link.
int32_t kestrune_cxx_set_event_callback(CKestruneModule* module, kestrune_event_callback callback,
                                        void* user) {
    QorLink* link = linkOf(module);
    if (!link) return kRefused;
    link->eventCallback = callback;
    // Clearing the callback drops the host's pointer with it, so the link keeps no reference to
    // data the host may then free.
    link->eventUser = callback ? user : nullptr;
    return 0;
}

// The caller sets size to its own struct's size beforehand; on success size holds the bytes filled
// from this library's struct. A refusal leaves the struct untouched.
int32_t kestrune_cxx_get_statistics(const CKestruneModule* module, kestrune_statistics* statistics) {
    // The size and the queue length come first; a caller must know at least those.
    constexpr uint32_t kSmallest = 8;
    if (!statistics || statistics->size < kSmallest) return kRefused;
    QorLink* link = linkOf(module);
    ServerSession* session = link ? link->firstSession() : nullptr;
    if (!session) return kRefused;

    // Gathered in a full-sized local first, since the caller's struct may be shorter and direct
    // writes could run past its end.
    kestrune_statistics filled{};
    filled.size = sizeof filled;
    filled.send_queue_length = static_cast<uint32_t>(session->sendQueue.size());
    filled.session = publicCounters(session->statistics.sinceLogin);
    filled.process = publicCounters(TransportStatistics::processTotals());
    const RoundTripEstimate& rtt = session->statistics.roundTrip;
    filled.rtt_samples = rtt.samples();
    filled.rtt_last_ms = rtt.lastMs();
    filled.rtt_smoothed_ms = rtt.smoothedMs();
    filled.rtt_variation_ms = rtt.variationMs();
    filled.rtt_min_ms = rtt.minMs();
    filled.ms_since_heard = session->silentSpan(kestrune::platform::tickCount());

    // An older caller gets what its struct holds, a newer one zeros past what this library knows.
    const uint32_t callerSize = statistics->size;
    // A caller with size 8 gets just size and queue length; one 16 bytes larger than this struct
    // gets all of it, then 16 zero bytes. The copy overwrites the caller's size, hence the saved
    // callerSize for the zeroing after it.
    const uint32_t common = callerSize < filled.size ? callerSize : filled.size;
    filled.size = common;
    std::memcpy(statistics, &filled, common);
    if (callerSize > common)
        std::memset(reinterpret_cast<unsigned char*>(statistics) + common, 0, callerSize - common);
    return 0;
}

} // extern "C"
