#include <algorithm>
#include <cstddef>
#include <new>

#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "platform/text_channel.h"

namespace {

using kestrune::platform::writeErrorLine;

void holdLink(const CKestruneModule* self, QorLink* link) {
    if (!link) return;
    ++link->moduleRefs;
    // Out of memory, the copy still shares the link; only the functions of kestrune/observe.h
    // do not find it then. No exception leaves a constructor of the exported class.
    try {
        link->holders.push_back(self);
    } catch (...) {
    }
}

// Lets go of a module's share of its link; the last share destroys it, or, inside a call that
// still uses the link (an event callback), has that call destroy it on its way out. Callbacks
// stop once the module that created the link is gone.
void releaseLink(CKestruneModule* self, QorLink*& link) {
    if (!link) return;
    if (link->module == self) link->module = nullptr;
    auto& holders = link->holders;
    holders.erase(std::remove(holders.begin(), holders.end(), self), holders.end());
    if (--link->moduleRefs == 0) {
        if (link->receiveDepth > 0) link->destroyWhenIdle = true;
        else delete link;
    }
    link = nullptr;
}

} // namespace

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
    // a second live link would share them with the first and tear them down under it.
    if (currentLink) {
        writeErrorLine("Kestrune: another module is alive in this process; this one stays idle");
        return;
    }
    try {
        link = new QorLink(this);
        holdLink(this, link);
    } catch (...) {
        link = nullptr;
        writeErrorLine("Kestrune: the module could not be set up (out of memory)");
    }
}

CKestruneModule::CKestruneModule(const CKestruneModule& other) : link(other.link) {
    holdLink(this, link);
}

CKestruneModule::~CKestruneModule() { releaseLink(this, link); }

CKestruneModule& CKestruneModule::operator=(const CKestruneModule& other) {
    if (link != other.link) {
        releaseLink(this, link);
        link = other.link;
        holdLink(this, link);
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
