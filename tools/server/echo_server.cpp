#include "server/echo_server.h"

#include <utility>

#include "common/text_parse.h"
#include "server/lossy_link.h"

namespace kestrune::server {

namespace {

constexpr std::uint16_t kLoginKeyLength = 8;
// Key block (u16 length + 8 bytes); the constant fields after it are not needed.
constexpr std::size_t kMinLoginBody = 2 + kLoginKeyLength;
constexpr std::size_t kCipherBlock = 8;

std::string sessionText(std::uint32_t sessionId) { return std::to_string(sessionId); }

} // namespace

bool RecentNumbers::remember(std::uint16_t number) {
    if (!seen_.insert(number).second) return false;
    order_.push_back(number);
    if (order_.size() > kCapacity) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

EchoServer::EchoServer(const EchoConfig& config, Send send, Log log, std::uint64_t seed)
    : config_(config), send_(std::move(send)), log_(std::move(log)), seqState_(seed) {}

void EchoServer::badPacket(const Endpoint& from, std::size_t n, const std::string& why) {
    log_("bad-packet " + from.text() + " len " + std::to_string(n) + ": " + why);
}

std::uint16_t followingSeq(std::uint16_t seq) {
    const auto next = static_cast<std::uint16_t>(seq + 1);
    return next == 0 ? 1 : next;
}

void EchoServer::sendReliable(Client& client, std::uint16_t seq, std::uint16_t command,
                              std::uint16_t ack, const std::vector<std::uint8_t>& body,
                              std::uint64_t nowMs) {
    Header header;
    header.sessionId = client.sessionId;
    header.seq = seq;
    header.ack = ack;
    header.command = command;
    header.userId = client.userId;
    Pending pending{seq, buildPacket(header, body), nowMs + config_.resendMs, 0};
    send_(client.endpoint, pending.bytes);
    client.pending.push_back(std::move(pending));
}

void EchoServer::sendKeepAliveReply(Client& client, std::uint16_t ack) {
    Header header;
    header.sessionId = client.sessionId;
    header.seq = 0;
    header.ack = ack;
    header.command = command::kKeepAliveReply;
    header.userId = client.userId;
    std::vector<std::uint8_t> body;
    appendU32(&body, ++client.keepAlives);
    send_(client.endpoint, buildPacket(header, body));
}

void EchoServer::receive(const Endpoint& from, const std::uint8_t* bytes, std::size_t n,
                         std::uint64_t nowMs) {
    if (n < kHeaderSize) return badPacket(from, n, "shorter than a header");
    if (n > kMaxDatagram) return badPacket(from, n, "longer than a datagram");
    const Header header = parseHeader(bytes);
    if (header.version != 1) return badPacket(from, n, "version " + std::to_string(header.version));
    // A private copy: the body is decrypted in place.
    std::uint8_t body[kMaxDatagram];
    const std::size_t bodyLength = n - kHeaderSize;
    for (std::size_t i = 0; i < bodyLength; ++i) body[i] = bytes[kHeaderSize + i];

    const auto found = clients_.find(from.key());
    Client* client = found == clients_.end() ? nullptr : found->second.get();
    if (header.command == command::kLogin) {
        if (client && client->sessionId == header.sessionId && !client->seen.remember(header.seq)) {
            log_("duplicate " + from.text() + " cmd 2 seq " + std::to_string(header.seq));
            sendKeepAliveReply(*client, header.seq);
            return;
        }
        onLogin(from, header, body, bodyLength, nowMs);
        tools::wipe(body, bodyLength); // the login body carries the key in clear
        return;
    }
    if (header.command < command::kAck || header.command > command::kData)
        return badPacket(from, n, "unknown command " + std::to_string(header.command));
    if (!client || client->sessionId != header.sessionId) {
        log_("unknown-session " + from.text() + " session " + sessionText(header.sessionId) +
             " cmd " + std::to_string(header.command) + " seq " + std::to_string(header.seq));
        return;
    }
    if (header.command == command::kAck) return onAck(*client, header);
    if (!client->seen.remember(header.seq)) {
        log_("duplicate " + from.text() + " cmd " + std::to_string(header.command) + " seq " +
             std::to_string(header.seq));
        sendKeepAliveReply(*client, header.seq);
        return;
    }
    switch (header.command) {
    case command::kData: return onData(*client, header, body, bodyLength, nowMs);
    case command::kKeepAlive: return onKeepAlive(*client, header);
    case command::kLogout: return onLogout(*client, header);
    default: return;
    }
}

void EchoServer::onLogin(const Endpoint& from, const Header& header, const std::uint8_t* body,
                         std::size_t bodyLength, std::uint64_t nowMs) {
    if (bodyLength < kMinLoginBody || readU16(body) != kLoginKeyLength)
        return badPacket(from, kHeaderSize + bodyLength, "login without an 8-byte key block");
    const bool known = clients_.count(from.key()) != 0;
    SeededRandom seqRandom(seqState_++);
    // Like the client's: a random base, so the first number is 1 to 16384.
    const auto seqBase = config_.firstSeq
                             ? static_cast<std::uint16_t>(*config_.firstSeq - 1)
                             : static_cast<std::uint16_t>(seqRandom.next() & 0x3fff);
    auto client = std::make_unique<Client>(from, header.sessionId, header.userId, body + 2, seqBase);
    client->seen.remember(header.seq);
    Client& state = *client;
    clients_[from.key()] = std::move(client); // a new login replaces the old session entirely

    // Each event is logged before its answer leaves, so that the link's drop lines follow it.
    const std::uint16_t seq = state.lastSeq = followingSeq(state.lastSeq);
    log_("login " + from.text() + " session " + sessionText(header.sessionId) + " user " +
         std::to_string(header.userId) + " seq " + std::to_string(header.seq) +
         (known ? " again" : "") + " reply " + std::to_string(config_.replyCode) + " seq " +
         std::to_string(seq));
    sendReliable(state, seq, command::kLoginReply, header.seq, {config_.replyCode}, nowMs);
}

void EchoServer::onAck(Client& client, const Header& header) {
    for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
        if (it->seq != header.seq) continue;
        client.pending.erase(it);
        log_("ack " + client.endpoint.text() + " seq " + std::to_string(header.seq));
        return;
    }
    log_("ack " + client.endpoint.text() + " seq " + std::to_string(header.seq) + " unknown");
}

void EchoServer::onData(Client& client, const Header& header, std::uint8_t* body,
                        std::size_t bodyLength, std::uint64_t nowMs) {
    const std::string what = "data " + client.endpoint.text() + " seq " + std::to_string(header.seq);
    if (bodyLength == 0 || bodyLength % kCipherBlock != 0) {
        log_(what + " refused: body of " + std::to_string(bodyLength) +
             " bytes is not whole cipher blocks");
        return sendKeepAliveReply(client, header.seq); // received all the same: no resends
    }
    client.decryptor.decryptBody(body, bodyLength);
    const std::uint16_t code1 = readU16(body);
    const std::uint16_t code2 = readU16(body + 2);
    const std::uint16_t length = bodyLength >= 6 ? readU16(body + 4) : 0;
    if (bodyLength < 6 || std::size_t{length} > bodyLength - 6) {
        log_(what + " refused: block length " + std::to_string(length) + " exceeds the body of " +
             std::to_string(bodyLength) + " bytes");
        return sendKeepAliveReply(client, header.seq);
    }

    std::vector<std::uint8_t> echo;
    if (config_.quirk != Quirk::EmptyBody) {
        appendU16(&echo, code1);
        appendU16(&echo, code2);
        appendU16(&echo, static_cast<std::uint16_t>(config_.quirk == Quirk::ShortBlock ? length + 1 : length));
        echo.insert(echo.end(), body + 6, body + 6 + length);
    }
    const std::uint16_t seq = client.lastSeq = followingSeq(client.lastSeq);
    log_(what + " codes " + std::to_string(code1) + " " + std::to_string(code2) + " len " +
         std::to_string(length) + " echo " + std::to_string(seq));
    sendReliable(client, seq, command::kServerData, header.seq, echo, nowMs);
}

void EchoServer::onKeepAlive(Client& client, const Header& header) {
    log_("keepalive " + client.endpoint.text() + " seq " + std::to_string(header.seq));
    sendKeepAliveReply(client, header.seq);
}

void EchoServer::onLogout(Client& client, const Header& header) {
    // The client empties its queue right after sending a logout, so this acknowledgement only
    // tells it that the logout arrived; what the server still had to resend is dropped.
    log_("logout " + client.endpoint.text() + " seq " + std::to_string(header.seq));
    sendKeepAliveReply(client, header.seq);
    clients_.erase(client.endpoint.key());
}

void EchoServer::tick(std::uint64_t nowMs) {
    for (auto& entry : clients_) {
        Client& client = *entry.second;
        for (auto it = client.pending.begin(); it != client.pending.end();) {
            if (it->due > nowMs) {
                ++it;
                continue;
            }
            if (it->resends >= config_.maxResends) {
                log_("give-up " + client.endpoint.text() + " seq " + std::to_string(it->seq));
                it = client.pending.erase(it);
                continue;
            }
            ++it->resends;
            it->due = nowMs + config_.resendMs;
            log_("resend " + client.endpoint.text() + " seq " + std::to_string(it->seq));
            send_(client.endpoint, it->bytes);
            ++it;
        }
    }
}

std::optional<std::uint64_t> EchoServer::nextDue() const {
    std::optional<std::uint64_t> due;
    for (const auto& entry : clients_)
        for (const Pending& pending : entry.second->pending)
            if (!due || pending.due < *due) due = pending.due;
    return due;
}

} // namespace kestrune::server
