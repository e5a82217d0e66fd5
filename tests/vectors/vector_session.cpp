#include "vectors/vector_session.h"

#include <algorithm>

#include "link/qor_link.h"
#include "transport/server_session.h"

using namespace kestrune; // the library's internals under test

VectorSession::VectorSession() : host_(std::make_unique<RecordingHost>()) {}

// The host goes first, while the server, the captures and the clock still stand.
VectorSession::~VectorSession() { host_.reset(); }

Reaction VectorSession::run(const std::function<void()>& action) {
    // The logs run on from step to step, so their lengths before the action mark where this step's
    // share begins. With 2 datagrams before and 3 after, only index 2 is reported.
    const std::size_t datagrams = server_.received().size();
    const std::size_t lines = out_.lines().size();
    const std::size_t errors = err_.lines().size();
    const std::size_t data = host_->data.size();
    const std::size_t replies = host_->loginReplies.size();
    action();
    // Settling comes before the copying, so what turns up during it still counts for this step.
    server_.settle();

    Reaction reaction;
    for (std::size_t i = datagrams; i < server_.received().size(); ++i)
        reaction.sent.push_back(server_.received()[i].bytes);
    // One local copy supplies both iterators, which must come from the same vector.
    const std::vector<std::string> outLines = out_.lines();
    reaction.lines.assign(outLines.begin() + static_cast<std::ptrdiff_t>(lines), outLines.end());
    const std::vector<std::string> errLines = err_.lines();
    reaction.errors.assign(errLines.begin() + static_cast<std::ptrdiff_t>(errors), errLines.end());
    reaction.data.assign(host_->data.begin() + static_cast<std::ptrdiff_t>(data), host_->data.end());
    reaction.loginReplies.assign(host_->loginReplies.begin() + static_cast<std::ptrdiff_t>(replies),
                                 host_->loginReplies.end());
    return reaction;
}

Reaction VectorSession::login(const std::uint8_t key[8], std::uint32_t userId) {
    return run([&] { host_->login("127.0.0.1", server_.port(), userId, key); });
}

Reaction VectorSession::send(std::uint16_t code1, std::uint16_t code2,
                             const std::vector<std::uint8_t>& block) {
    // The call gets its own bytes, so the caller's block stays as it was; an empty block goes as
    // null with length 0.
    std::vector<std::uint8_t> copy = block;
    return run([&] {
        host_->UDP_SendDataToServer(copy.empty() ? nullptr : copy.data(),
                                    static_cast<unsigned short>(copy.size()), code1, code2);
    });
}

Reaction VectorSession::keepAlive() { return run([&] { host_->UDP_SendKeepActive(); }); }

Reaction VectorSession::logout() { return run([&] { host_->UDP_Logout(); }); }

Reaction VectorSession::deliver(const std::vector<std::uint8_t>& datagram) {
    return run([&] { server_.sendRaw(datagram); });
}

void VectorSession::pin(std::uint32_t sessionId, std::uint16_t lastSeq) {
    ServerSession* session = currentServerSession();
    if (!session) return;
    session->sessionId = sessionId;
    session->nextSeq = lastSeq;
    // The login packet waits in the send queue under the drawn numbers: it is the packet the
    // server acknowledges next, so it takes the pinned ones too.
    if (OutPacket* login = session->sendQueue.front()) {
        // The queued packet holds its number twice, in seq and in its bytes, and the two must
        // agree.
        login->seq = lastSeq;
        // Big-endian, with the sequence number right behind the session id: 0x01020304 and 0x0506
        // become 01 02 03 04 05 06.
        const std::uint8_t header[6] = {
            static_cast<std::uint8_t>(sessionId >> 24), static_cast<std::uint8_t>(sessionId >> 16),
            static_cast<std::uint8_t>(sessionId >> 8),  static_cast<std::uint8_t>(sessionId),
            static_cast<std::uint8_t>(lastSeq >> 8),    static_cast<std::uint8_t>(lastSeq)};
        std::copy(header, header + 6, login->buffer + PacketHeader::kSessionIdOffset);
    }
}

// Moves the counter only: a packet already queued keeps its number, unlike in pin().
void VectorSession::setLastSeq(std::uint16_t lastSeq) {
    if (ServerSession* session = currentServerSession()) session->nextSeq = lastSeq;
}
