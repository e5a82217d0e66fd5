// The send queue: a doubly linked list threaded through the packets themselves, so that
// queueing, moving a resent packet to the back and removing an acknowledged one allocate
// nothing. The queue owns its packets: clear() deletes them.
#pragma once

#include <cstddef>

#include "transport/packet.h"

namespace kestrune {

class PacketQueue {
public:
    PacketQueue() = default;
    ~PacketQueue() { clear(); }
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    bool empty() const { return head_ == nullptr; }
    std::size_t size() const { return size_; }
    OutPacket* front() const { return head_; }
    OutPacket* back() const { return tail_; }

    void pushBack(OutPacket* packet) {
        packet->queuePrev = tail_;
        packet->queueNext = nullptr;
        if (tail_) tail_->queueNext = packet;
        else head_ = packet;
        tail_ = packet;
        ++size_;
    }

    // Unlinks a packet that is in this queue; the caller owns it afterwards.
    void remove(OutPacket* packet) {
        if (packet->queuePrev) packet->queuePrev->queueNext = packet->queueNext;
        else head_ = packet->queueNext;
        if (packet->queueNext) packet->queueNext->queuePrev = packet->queuePrev;
        else tail_ = packet->queuePrev;
        packet->queuePrev = packet->queueNext = nullptr;
        --size_;
    }

    OutPacket* popFront() {
        OutPacket* packet = head_;
        if (packet) remove(packet);
        return packet;
    }

    // Deletes every packet, front to back.
    void clear() {
        while (OutPacket* packet = popFront()) delete packet;
    }

    template <typename Visit> void forEach(Visit visit) const {
        for (OutPacket* p = head_; p; p = p->queueNext) visit(*p);
    }

private:
    OutPacket* head_ = nullptr;
    OutPacket* tail_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace kestrune
