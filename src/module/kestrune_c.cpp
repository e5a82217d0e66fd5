// The C interface: a module subclass that forwards its two callbacks to function pointers. Every
// entry point checks its arguments first and lets no exception out.
#include "kestrune/kestrune_c.h"

#include <cstring>
#include <thread>

#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "module/last_error.h"
#include "module/module_outcome.h"
#include "platform/platform.h"
#include "platform/secure_wipe.h"
#include "platform/text_channel.h"

// The library's internals, for the exported functions defined here.
using namespace kestrune;

static_assert(KESTRUNE_MAX_DATA_BLOCK == kMaxDataBlock,
              "the C interface promises the longest block that one data packet carries");

namespace {

// The module behind the handle. It is not the handle type itself: mingw-w64 g++ exports the type
// information of every class with outside linkage that derives from the exported CKestruneModule,
// and Kestrune.dll exports the public surface only. final: the base's destructor is not virtual.
class CallbackModule final : public CKestruneModule {
public:
    CallbackModule(kestrune_data_callback data, kestrune_login_reply_callback loginReply,
                   void* userPointer)
        : onData(data), onLoginReply(loginReply), user(userPointer) {}

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        if (!onData) return;
        ++callbackDepth;
        onData(user, data, length, code1, code2);
        --callbackDepth;
    }

    void UDP_OnLoginReply(unsigned short code) override {
        if (!onLoginReply) return;
        ++callbackDepth;
        onLoginReply(user, code);
        --callbackDepth;
    }

    // Events reach the host's callback as the other callbacks do: destroying the module is
    // refused inside it.
    static void forwardEvent(void* self, const kestrune_event* event) {
        auto* module = static_cast<CallbackModule*>(self);
        if (!module->onEvent) return;
        ++module->callbackDepth;
        module->onEvent(module->eventUser, event);
        --module->callbackDepth;
    }

    kestrune_data_callback onData;
    kestrune_login_reply_callback onLoginReply;
    void* user;
    kestrune_event_callback onEvent = nullptr;
    void* eventUser = nullptr;
    int callbackDepth = 0;
};

} // namespace

struct kestrune_module {
    kestrune_module(kestrune_data_callback data, kestrune_login_reply_callback loginReply,
                    void* userPointer)
        : inner(data, loginReply, userPointer), owner(std::this_thread::get_id()) {}

    CallbackModule inner;
    // The thread whose message loop polls the module's socket, the only one that may touch it.
    std::thread::id owner;
};

namespace {

// The longest dotted-decimal IPv4 text, "255.255.255.255": longer texts (the same address with
// leading zeros) are refused here rather than read.
constexpr std::size_t kMaxHostText = 15;

struct DebugSink {
    kestrune_text_callback sink = nullptr;
    void* user = nullptr;
};
DebugSink debugSink;

void forwardDebugText(void* context, const char* text) {
    (void)context;
    if (debugSink.sink) debugSink.sink(debugSink.user, text);
}

constexpr const char* kNotAnAddress = "the host is not the text of a unicast IPv4 address";

// The outcome of the calling thread's latest call, for kestrune_last_error. The texts are
// literals: they outlive the call and never quote what the host passed (the key above all).
thread_local int32_t lastErrorCode = KESTRUNE_OK;
thread_local const char* lastErrorText = "";

int32_t finish(int32_t code, const char* text) {
    lastErrorCode = code;
    lastErrorText = text;
    return code;
}

int32_t succeed() { return finish(KESTRUNE_OK, ""); }

int32_t outOfMemory() { return finish(KESTRUNE_ERROR_INTERNAL, "the library ran out of memory"); }

// Runs one call into the module with no exception let out, as every entry point must: success,
// or what `failed` reports (running out of memory is the one thing that throws below).
template <typename Call> int32_t guarded(Call call, int32_t (*failed)() = outOfMemory) {
    try {
        call();
    } catch (...) {
        return failed();
    }
    return succeed();
}

// KESTRUNE_OK when the module may be used from this thread, the refusal otherwise.
int32_t checkModule(const kestrune_module* module) {
    if (!module) return finish(KESTRUNE_ERROR_ARGUMENT, "the module handle is null");
    if (module->owner != std::this_thread::get_id())
        return finish(KESTRUNE_ERROR_THREAD,
                      "the module was created on another thread and may be used only there");
    return KESTRUNE_OK;
}

} // namespace

std::int32_t kestrune::module::setLastError(std::int32_t code, const char* text) {
    return finish(code, text);
}

extern "C" {

kestrune_module* kestrune_module_create(kestrune_data_callback on_data,
                                        kestrune_login_reply_callback on_login_reply, void* user) {
    // The module of a second live link would share the process-wide socket, registry and key
    // schedule with the first; the C++ class then stays idle, which a C host could not see. The
    // class decides, in one step with any other thread's module, and this says what it decided.
    try {
        const QuietModuleRefusal quiet;
        auto* module = new kestrune_module(on_data, on_login_reply, user);
        const LiveLinkOutcome outcome = lastModuleOutcome();
        if (outcome == LiveLinkOutcome::Made) {
            succeed();
            return module;
        }
        delete module; // idle: it holds nothing
        if (outcome == LiveLinkOutcome::Busy)
            finish(KESTRUNE_ERROR_BUSY, "another module is alive in this process");
        else outOfMemory();
        return nullptr;
    } catch (...) {
        outOfMemory();
        return nullptr;
    }
}

int32_t kestrune_module_destroy(kestrune_module* module) {
    if (const int32_t refused = checkModule(module)) return refused;
    if (module->inner.callbackDepth > 0)
        return finish(KESTRUNE_ERROR_STATE,
                      "the module cannot be destroyed from inside one of its callbacks");
    return guarded([module] { delete module; }, [] {
        return finish(KESTRUNE_ERROR_INTERNAL, "the module could not be destroyed");
    });
}

int32_t kestrune_login(kestrune_module* module, const char* host, uint16_t port, uint32_t user_id,
                       const uint8_t* key) {
    if (const int32_t refused = checkModule(module)) return refused;
    // Refused here, before the module sees it; the host's event callback hears why all the same.
    auto refuse = [module](std::int32_t reason, const char* why) {
        if (QorLink* link = linkOf(&module->inner)) {
            const LinkInUse inUse(link);
            link->onLoginRefused(reason);
        }
        return finish(KESTRUNE_ERROR_ARGUMENT, why);
    };
    if (!host) return refuse(KESTRUNE_LOGIN_REFUSED_ADDRESS, "the host is null");
    if (!key) return refuse(KESTRUNE_LOGIN_REFUSED_NO_KEY, "the key is null");
    char hostText[kMaxHostText + 1] = {0};
    std::size_t hostLength = 0;
    while (hostLength <= kMaxHostText && host[hostLength] != '\0') ++hostLength;
    if (hostLength > kMaxHostText) return refuse(KESTRUNE_LOGIN_REFUSED_ADDRESS, kNotAnAddress);
    std::memcpy(hostText, host, hostLength);
    std::uint8_t address[4];
    // The login carries the key: never to everyone, nor to a multicast group.
    if (!kestrune::platform::parseIpv4(hostText, address) ||
        !kestrune::platform::isUnicastIpv4(address))
        return refuse(KESTRUNE_LOGIN_REFUSED_ADDRESS, kNotAnAddress);

    char keyBytes[8];
    std::memcpy(keyBytes, key, sizeof keyBytes);
    const int32_t result = guarded([&] { module->inner.UDP_Login(hostText, port, user_id, keyBytes); });
    kestrune::platform::secureWipe(keyBytes, sizeof keyBytes);
    return result;
}

int32_t kestrune_parse_host(const char* host, uint8_t* address) {
    std::uint8_t bytes[4];
    if (!host) return finish(KESTRUNE_ERROR_ARGUMENT, "the host is null");
    if (!kestrune::platform::parseIpv4(host, bytes) || !kestrune::platform::isUnicastIpv4(bytes))
        return finish(KESTRUNE_ERROR_ARGUMENT, kNotAnAddress);
    if (address) std::memcpy(address, bytes, sizeof bytes);
    return succeed();
}

int32_t kestrune_logout(kestrune_module* module) {
    if (const int32_t refused = checkModule(module)) return refused;
    return guarded([module] { module->inner.UDP_Logout(); });
}

int32_t kestrune_check_send_queue(kestrune_module* module) {
    if (const int32_t refused = checkModule(module)) return refused;
    return guarded([module] { module->inner.UDP_CheckSendQueue(); });
}

int32_t kestrune_send_keep_alive(kestrune_module* module) {
    if (const int32_t refused = checkModule(module)) return refused;
    return guarded([module] { module->inner.UDP_SendKeepActive(); });
}

int32_t kestrune_send_data(kestrune_module* module, const uint8_t* data, uint16_t length,
                           uint16_t code1, uint16_t code2) {
    if (const int32_t refused = checkModule(module)) return refused;
    if (!data && length > 0)
        return finish(KESTRUNE_ERROR_ARGUMENT, "the data pointer is null but the length is not 0");
    static_assert(KESTRUNE_MAX_DATA_BLOCK == 994, "the refusal below names the limit");
    if (length > KESTRUNE_MAX_DATA_BLOCK)
        return finish(KESTRUNE_ERROR_ARGUMENT, "the data block is longer than 994 bytes");
    // The library only reads the block; its signature predates const.
    static unsigned char empty = 0;
    auto* bytes = data ? const_cast<unsigned char*>(data) : &empty;
    return guarded([&] { module->inner.UDP_SendDataToServer(bytes, length, code1, code2); });
}

int32_t kestrune_net_cut(kestrune_module* module) {
    if (const int32_t refused = checkModule(module)) return refused;
    bool silent = false;
    const int32_t result = guarded([&] { silent = module->inner.UDP_NetCut(); });
    if (result != KESTRUNE_OK) return result;
    return silent ? 1 : 0;
}

int32_t kestrune_set_event_callback(kestrune_module* module, kestrune_event_callback callback,
                                    void* user) {
    if (const int32_t refused = checkModule(module)) return refused;
    CallbackModule& inner = module->inner;
    inner.onEvent = callback;
    inner.eventUser = user;
    if (kestrune_cxx_set_event_callback(&inner, callback ? CallbackModule::forwardEvent : nullptr,
                                        &inner) != 0)
        return finish(KESTRUNE_ERROR_STATE, "the module has no link");
    return succeed();
}

int32_t kestrune_get_statistics(kestrune_module* module, kestrune_statistics* statistics) {
    if (const int32_t refused = checkModule(module)) return refused;
    if (!statistics) return finish(KESTRUNE_ERROR_ARGUMENT, "the statistics pointer is null");
    if (statistics->size < 8)
        return finish(KESTRUNE_ERROR_ARGUMENT, "statistics->size is below 8: set it to the struct's size");
    if (kestrune_cxx_get_statistics(&module->inner, statistics) != 0)
        return finish(KESTRUNE_ERROR_STATE, "the module has no link");
    return succeed();
}

int32_t kestrune_last_error(void) { return lastErrorCode; }

const char* kestrune_last_error_text(void) { return lastErrorText; }

void kestrune_set_debug_output(kestrune_text_callback sink, void* user) {
    debugSink.sink = sink;
    debugSink.user = user;
    kestrune::platform::setDebugOutputSink(sink ? forwardDebugText : nullptr, nullptr);
}

} // extern "C"
