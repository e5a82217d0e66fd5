// A socket object whose creation failed is registered under -1; a second failure replaces it
// there, and the first, reachable from nowhere else, must be deleted rather than leaked. Seen
// through this executable's counting heap.
#include <gtest/gtest.h>

#include "support/heap/heap_counter.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "link/socket_registry.h"
#include "support/text_capture.h"
#include "support/udp_peer.h"

using namespace kestrune; // the library's internals under test


namespace {

class NoListener final : public SocketListener {
public:
    bool onSocketRead() override { return false; }
};

// Counts the failure messages without keeping them, so that only the socket objects move the heap.
int boxes = 0;
void countBox(void*, const kestrune::platform::Text& text) {
    if (text.channel == kestrune::platform::TextChannel::MessageBox) ++boxes;
}

TEST(SocketRegistryHeap, FailedObjectReplacedUnderMinusOneIsDeleted) {
    startTestSockets();
    releaseAllSockets();
    TextCapture capture(countBox, nullptr, false);
    platform::injectFault(platform::Fault::SocketCreate, 10055);
    NoListener listener;

    ASSERT_EQ(createSocket(&listener), -1);
    const heap::Usage oneFailed = heap::usage();
    ASSERT_EQ(createSocket(&listener), -1);
    ASSERT_EQ(createSocket(&listener), -1);
    EXPECT_EQ(socketRegistry().size(), 1u);
    EXPECT_EQ(heap::usage().liveBlocks, oneFailed.liveBlocks) << "a replaced socket object leaked";
    EXPECT_EQ(heap::usage().liveBytes, oneFailed.liveBytes);
    EXPECT_EQ(boxes, 3);

    releaseAllSockets();
    platform::clearFaults();
}

} // namespace
