#include <cstddef>
#include <new>

#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "module/module_outcome.h"
#include "platform/text_channel.h"

// The library's internals, for the exported functions defined here.
using namespace kestrune;

namespace {

using kestrune::platform::writeErrorLine;

thread_local LiveLinkOutcome lastOutcome = LiveLinkOutcome::Made;
thread_local int quietDepth = 0;

void sayIdle() {
    if (quietDepth == 0)
        writeErrorLine("Kestrune: another module is alive in this process; this one stays idle");
}

// A share of link for self, or null (self stays idle) when the link belongs to another thread.
QorLink* holdLink(const CKestruneModule* self, QorLink* link) {
    if (!link || shareLink(link, self)) return link;
    sayIdle();
    return nullptr;
}

// Lets go of a module's share of its link; the last share destroys it, or, inside a call that
// still uses the link (an event callback), has that call destroy it on its way out.
void releaseLink(CKestruneModule* self, QorLink*& link) {
    if (!link) return;
    if (unshareLink(link, self)) delete link;
    link = nullptr;
}

} // namespace

namespace kestrune {

QuietModuleRefusal::QuietModuleRefusal() { ++quietDepth; }
QuietModuleRefusal::~QuietModuleRefusal() { --quietDepth; }

LiveLinkOutcome lastModuleOutcome() { return lastOutcome; }

} // namespace kestrune

CKestruneModule::CKestruneModule() : link(nullptr) {
    // Hosts are compiled against this layout, on 32-bit Windows by GCC and by Microsoft's
    // compiler alike: the table pointer, then `link`, and nothing else (8 bytes there).
    static_assert(sizeof(CKestruneModule) == 2 * sizeof(void*), "table pointer and link only");
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof" // a class with virtual functions
#endif
    static_assert(offsetof(CKestruneModule, link) == sizeof(void*),
                  "link follows the table pointer");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    // The socket handle, the registry, the key schedule and the current link are process-wide:
    // a second live link would share them with the first and tear them down under it, whichever
    // thread made it.
    link = holdLink(this, makeLiveLink(this, lastOutcome));
    if (lastOutcome == LiveLinkOutcome::Busy) sayIdle();
    else if (lastOutcome == LiveLinkOutcome::OutOfMemory)
        writeErrorLine("Kestrune: the module could not be set up (out of memory)");
}

CKestruneModule::CKestruneModule(const CKestruneModule& other)
    : link(holdLink(this, other.link)) {}

CKestruneModule::~CKestruneModule() { releaseLink(this, link); }

CKestruneModule& CKestruneModule::operator=(const CKestruneModule& other) {
    if (link != other.link) {
        releaseLink(this, link);
        link = holdLink(this, other.link);
    }
    return *this;
}

// The calls that may reach the host's event callback hold the link in use (LinkInUse) and touch
// neither this module nor its link after the call that may have let go of them.
void CKestruneModule::UDP_Login(char* host, unsigned int port, unsigned int userId, char* key) {
    if (!link) return;
    const LinkInUse inUse(link);
    link->login(host, port, userId, key);
}

void CKestruneModule::UDP_Logout() {
    if (link) link->logout();
}

void CKestruneModule::UDP_CheckSendQueue() {
    if (!link) return;
    const LinkInUse inUse(link);
    link->sweepSendQueues();
}

void CKestruneModule::UDP_SendKeepActive() {
    if (link) link->sendKeepAlive();
}

void CKestruneModule::UDP_SendDataToServer(unsigned char* data, unsigned short length,
                                           unsigned short code1, unsigned short code2) {
    if (link) link->sendData(data, length, code1, code2);
}

bool CKestruneModule::UDP_NetCut() {
    if (!link) return false;
    const LinkInUse inUse(link); // the silence may reach the event callback
    return link->netCut();
}
