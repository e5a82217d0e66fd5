// A host built the way Microsoft's compiler builds one: clang --target=i686-pc-windows-msvc or
// --target=x86_64-pc-windows-msvc (the same name decoration, member calling convention and table
// layout), linked with lld-link against import libraries only, with no Microsoft headers and no C
// runtime start-up of its own. It derives from CKestruneModule through the unchanged kestrune.h
// and runs whole sessions against a server:
//
//   msvc_host.exe HOST PORT REPLY_CODE      (the key: 16 hex digits in KESTRUNE_KEY, never printed)
//
// Besides the ordinary calls that the compiler makes from the header, it calls the imported
// members through callWithStack, which reports what the callee did to the stack and to the
// registers it must keep. On x86 it gives them a stack aligned to 4 but not to 8 bytes, and the
// window procedure of the library, and with it both callbacks, runs from DispatchMessageW called
// the same way; on x64, where every call has a 16-byte aligned stack, it checks every register
// the callee must keep (RBX, RBP, RSI, RDI, R12-R15, XMM6-XMM15).
// Each check prints one line; the first failure ends the program with status 1.
#include <kestrune/kestrune.h>
#include <kestrune/kestrune_c.h>

#include "../support/win64_checked_call.h" // x64: callWithStack

#include <stddef.h>

// ---- the few system and runtime calls used, declared here --------------------------------------

#if defined(__i386__)
#define HOST_STDCALL __stdcall
#define HOST_RESULT_REGISTER "EAX"
#else
#define HOST_STDCALL // one convention on x64
#define HOST_RESULT_REGISTER "RAX"
#endif

struct Msg {
    void* hwnd;
    unsigned message;
    size_t wParam;
    ptrdiff_t lParam;
    unsigned long time;
    long x, y;
    unsigned long extra;
};

extern "C" {
__declspec(dllimport) unsigned long HOST_STDCALL GetTickCount();
__declspec(dllimport) void HOST_STDCALL ExitProcess(unsigned code);
__declspec(dllimport) unsigned long HOST_STDCALL MsgWaitForMultipleObjects(unsigned long count,
                                                                        const void* handles,
                                                                        int waitAll,
                                                                        unsigned long ms,
                                                                        unsigned long wake);
__declspec(dllimport) int HOST_STDCALL PeekMessageW(Msg* msg, void* hwnd, unsigned first,
                                                 unsigned last, unsigned remove);
__declspec(dllimport) int HOST_STDCALL TranslateMessage(const Msg* msg);
__declspec(dllimport) long HOST_STDCALL DispatchMessageW(const Msg* msg);

__declspec(dllimport) int __cdecl printf(const char* format, ...);
__declspec(dllimport) int __cdecl fflush(void* stream);
__declspec(dllimport) char* __cdecl getenv(const char* name);
__declspec(dllimport) unsigned long __cdecl strtoul(const char* text, char** end, int base);
__declspec(dllimport) int __cdecl memcmp(const void* a, const void* b, size_t n);
__declspec(dllimport) size_t __cdecl strlen(const char* text);
__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int expand,
                                                int* startInfo);
__declspec(dllimport) void* __cdecl malloc(size_t size);
__declspec(dllimport) void __cdecl free(void* block);
}

// The host's own heap, for a module it allocates: the library never frees what the host made.
void* operator new(size_t size) { return malloc(size != 0 ? size : 1); }
void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }

// ---- the imported names, written out ------------------------------------------------------------
// The constructors, the destructor and the table cannot be named in C++; the class's other members
// are taken through member pointers, which the compiler fills from the same imports.

#if defined(__i386__)
#define HOST_MEMBER_NAME(x86, x64) x86
#else
#define HOST_MEMBER_NAME(x86, x64) x64
#endif
extern "C" {
__declspec(dllimport) void importedDefaultConstructor() __asm__(
    HOST_MEMBER_NAME("??0CKestruneModule@@QAE@XZ", "??0CKestruneModule@@QEAA@XZ"));
__declspec(dllimport) void importedCopyConstructor() __asm__(
    HOST_MEMBER_NAME("??0CKestruneModule@@QAE@ABV0@@Z", "??0CKestruneModule@@QEAA@AEBV0@@Z"));
__declspec(dllimport) void importedDestructor() __asm__(
    HOST_MEMBER_NAME("??1CKestruneModule@@QAE@XZ", "??1CKestruneModule@@QEAA@XZ"));
__declspec(dllimport) extern const void* const importedTable[2] __asm__("??_7CKestruneModule@@6B@");
}

// ---- calls that report what the callee kept --------------------------------------------------
// On x64 tests/support/win64_checked_call.h has callWithStack and what it records.

#if defined(__i386__)

constexpr unsigned kKeptMark = 0x5eed1e55;

struct CallRecord {
    unsigned popped;   // bytes the callee took off the stack
    unsigned esiAfter; // ESI after the call: a callee must keep it
};

// Bytes that a callee pops on x86: __thiscall and __stdcall pop their stack arguments.
constexpr unsigned calleePops(unsigned x86Bytes) { return x86Bytes; }

bool keptRegisters(const CallRecord& record) { return record.esiAfter == kKeptMark; }

extern "C" size_t callWithStack(const void* target, void* self, const size_t* args,
                                unsigned count, unsigned misalignment, CallRecord* record);

// Calls target with ECX = self (a __thiscall member; ignored by other conventions) and the count
// words of args pushed, the stack pointer at the call being 16n + misalignment. Returns EAX.
// clang-format off
asm(R"(
    .text
    .globl _callWithStack
_callWithStack:
    pushl  %ebp
    movl   %esp, %ebp
    pushl  %ebx
    pushl  %esi
    pushl  %edi
    movl   %esp, %ebx                 # this frame's stack, back after the call
    movl   20(%ebp), %ecx             # count
    leal   64(,%ecx,4), %edx
    movl   %esp, %edi
    subl   %edx, %edi
    andl   $-16, %edi
    addl   24(%ebp), %edi             # misalignment
    movl   %edi, %esp
    movl   16(%ebp), %esi             # args, to [esp] upwards
    cld
    rep movsl
    movl   %esp, %edi                 # the stack pointer at the call
    movl   $0x5eed1e55, %esi
    movl   12(%ebp), %ecx             # self
    call   *8(%ebp)
    movl   28(%ebp), %edx
    movl   %esp, %ecx
    subl   %edi, %ecx
    movl   %ecx, (%edx)               # popped
    movl   %esi, 4(%edx)              # esiAfter
    movl   %ebx, %esp
    popl   %edi
    popl   %esi
    popl   %ebx
    popl   %ebp
    ret
)");
// clang-format on

#elif defined(__x86_64__)

constexpr unsigned calleePops(unsigned) { return 0; }

#endif

namespace {

void check(bool ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    fflush(nullptr);
    if (!ok) ExitProcess(1);
}

template <typename Member> const void* addressOf(Member member) {
    static_assert(sizeof member == sizeof(void*), "a plain function address");
    const void* address;
    __builtin_memcpy(&address, &member, sizeof address);
    return address;
}

// A call (on x86 on a misaligned stack) that must pop popped bytes and keep the registers its
// caller keeps; returns EAX or RAX.
size_t misalignedCall(const void* target, void* self, const size_t* args, unsigned count,
                      unsigned misalignment, unsigned popped, const char* what) {
    CallRecord record{};
    const size_t result = callWithStack(target, self, args, count, misalignment, &record);
    if (record.popped != static_cast<long long>(popped) || !keptRegisters(record)) {
        printf("  %s: popped %d bytes (expected %u), callee-saved registers %s\n", what,
               static_cast<int>(record.popped), popped, keptRegisters(record) ? "kept" : "LOST");
        check(false, what);
    }
    return result;
}

// The same for a plain function (not a member) of count >= 1 arguments: on x64 the first goes
// in RCX, where a member's object goes.
size_t misalignedFunctionCall(const void* target, const size_t* args, unsigned count,
                              unsigned misalignment, unsigned popped, const char* what) {
#if defined(__x86_64__)
    return misalignedCall(target, reinterpret_cast<void*>(args[0]), args + 1, count - 1,
                          misalignment, popped, what);
#else
    return misalignedCall(target, nullptr, args, count, misalignment, popped, what);
#endif
}

size_t word(const void* pointer) { return reinterpret_cast<size_t>(pointer); }

size_t withDirtyUpperBits(unsigned short value) {
    return static_cast<size_t>(0x5eed5eed5eed0000ULL) | value;
}

// The module's two words: the table pointer and the link.
const void* const* tableOf(const void* object) {
    return *static_cast<const void* const* const*>(object);
}
const void* linkOf(const void* object) { return static_cast<const void* const*>(object)[1]; }

// Runs the thread's messages, DispatchMessageW on a misaligned stack, until *counter reaches
// target or limitMs milliseconds pass.
bool pumpUntil(const int* counter, int target, unsigned long limitMs = 10000) {
    const unsigned long start = GetTickCount();
    unsigned misalignment = 4;
    while (*counter < target) {
        if (GetTickCount() - start > limitMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, 0, 50, 0x04FF /* QS_ALLINPUT */);
        Msg msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, 1 /* PM_REMOVE */)) {
            TranslateMessage(&msg);
            const size_t args[] = {word(&msg)};
            misalignedFunctionCall(reinterpret_cast<const void*>(&DispatchMessageW), args, 1,
                                   misalignment, calleePops(4), "DispatchMessageW");
            misalignment ^= 8; // 4 and 12 in turn
        }
    }
    return true;
}

constexpr unsigned kGuard = 0xC0FFEE11;

class MsvcHost : public CKestruneModule {
public:
    explicit MsvcHost(int id) : guardBefore(kGuard), name(id), guardAfter(kGuard) {}

    void UDP_OnLoginReply(unsigned short code) override {
        ++loginReplies;
        lastCode = code;
        calledOn = this;
    }

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        ++blocks;
        calledOn = this;
        lastCode1 = code1;
        lastCode2 = code2;
        lastLength = length;
        if (data != nullptr && length <= sizeof lastData) __builtin_memcpy(lastData, data, length);
    }

    bool fieldsIntact() const { return guardBefore == kGuard && guardAfter == kGuard; }

    unsigned guardBefore;
    int name;
    int loginReplies = 0;
    int blocks = 0;
    const MsvcHost* calledOn = nullptr;
    unsigned lastCode = 0, lastCode1 = 0, lastCode2 = 0, lastLength = 0;
    unsigned char lastData[64] = {};
    unsigned guardAfter;
};

static_assert(sizeof(CKestruneModule) == 2 * sizeof(void*), "the table pointer and the link");
static_assert(offsetof(MsvcHost, guardBefore) == sizeof(CKestruneModule),
              "the host's fields follow the module");

struct EventState {
    int count = 0;
    int kind = 0;
    int reason = 0;
};

void onEvent(void* user, const kestrune_event* event) {
    auto* state = static_cast<EventState*>(user);
    ++state->count;
    state->kind = event->kind;
    state->reason = event->reason;
}

bool parseKey(const char* hex, char key[8]) {
    if (hex == nullptr || strlen(hex) != 16) return false;
    for (int i = 0; i < 16; ++i) {
        const char c = hex[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        key[i / 2] = static_cast<char>(i % 2 == 0 ? digit << 4 : key[i / 2] | digit);
    }
    return true;
}

// The raw constructor, destructor, assignment and copy on 8 bytes of the host's own storage,
// before any module lives: what each returns in EAX or RAX and pops, and what it leaves in the object.
void checkRawMembers() {
    alignas(4) unsigned char raw[8];
    size_t eax = misalignedCall(reinterpret_cast<const void*>(&importedDefaultConstructor), raw,
                                  nullptr, 0, 4, 0, "default constructor");
    check(eax == word(raw), "the default constructor returns this in " HOST_RESULT_REGISTER);
    check(tableOf(raw) == importedTable, "it installs the exported table ??_7CKestruneModule@@6B@");
    check(importedTable[0] != nullptr && importedTable[1] != nullptr,
          "the exported table holds two slots");
    check(linkOf(raw) != nullptr, "it creates the link");

    alignas(4) unsigned char copy[8];
    const size_t other[] = {word(raw)};
    eax = misalignedCall(reinterpret_cast<const void*>(&importedCopyConstructor), copy, other, 1,
                         12, calleePops(4), "copy constructor");
    check(eax == word(copy), "the copy constructor returns this in " HOST_RESULT_REGISTER " and pops its argument");
    check(linkOf(copy) == linkOf(raw), "the copy refers to the same link");

    eax = misalignedCall(addressOf(&CKestruneModule::operator=), copy, other, 1, 4, calleePops(4),
                         "operator=");
    check(eax == word(copy), "operator= returns this in " HOST_RESULT_REGISTER " and pops its argument");

    // What a destructor leaves in the object is not the host's to read; that the last one let the
    // link go shows when the next module gets a link of its own (runModuleSession).
    misalignedCall(reinterpret_cast<const void*>(&importedDestructor), copy, nullptr, 0, 12, 0,
                   "destructor");
    misalignedCall(reinterpret_cast<const void*>(&importedDestructor), raw, nullptr, 0, 4, 0,
                   "destructor");
    check(true, "the destructor pops nothing and keeps the caller's registers");
}

void runModuleSession(char* host, unsigned port, unsigned replyCode, char* key) {
    MsvcHost module(1);
    check(tableOf(&module) != importedTable && linkOf(&module) != nullptr,
          "a derived module has the host's table and a link of its own");

    module.UDP_Login(host, port, 42, key);
    check(pumpUntil(&module.loginReplies, 1), "the login reply arrives");
    check(module.loginReplies == 1 && module.lastCode == replyCode && module.calledOn == &module,
          "UDP_OnLoginReply ran on the host's object with the server's code");

    unsigned char block[] = "a block from a Microsoft-ABI host";
    const unsigned short length = sizeof block - 1;
    // A Microsoft-ABI caller sets only the low 16 bits of an unsigned short (movw): the rest of
    // each argument's register or stack slot is left as it was, here a pattern.
    const size_t sendArgs[] = {word(block), withDirtyUpperBits(length), withDirtyUpperBits(513),
                               withDirtyUpperBits(65535)};
    misalignedCall(addressOf(&CKestruneModule::UDP_SendDataToServer), &module, sendArgs, 4, 4,
                   calleePops(16),
                   "UDP_SendDataToServer");
    check(pumpUntil(&module.blocks, 1), "the echo arrives");
    check(module.calledOn == &module && module.lastCode1 == 513 && module.lastCode2 == 65535 &&
              module.lastLength == length && memcmp(module.lastData, block, length) == 0,
          "UDP_OnRecvData got the block and both codes back");
    check(module.fieldsIntact() && module.name == 1, "the host's own fields are intact");

    // The functions beside the class take the module as this compiler lays it out.
    kestrune_statistics statistics;
    statistics.size = sizeof statistics;
    check(kestrune_cxx_get_statistics(&module, &statistics) == 0 &&
              statistics.size == sizeof statistics && statistics.session.packets_sent == 2 &&
              statistics.session.packets_acked == 2 && statistics.session.packets_delivered == 2 &&
              statistics.send_queue_length == 0,
          "kestrune_cxx_get_statistics: the login and the block, both acknowledged");
    EventState events;
    check(kestrune_cxx_set_event_callback(&module, onEvent, &events) == 0,
          "kestrune_cxx_set_event_callback");
    char badHost[] = "256.0.0.1";
    module.UDP_Login(badHost, port, 42, key);
    check(events.count == 1 && events.kind == KESTRUNE_EVENT_LOGIN_REFUSED &&
              events.reason == KESTRUNE_LOGIN_REFUSED_ADDRESS,
          "a refused login is an event with its reason");
    module.UDP_Login(host, port, 42, key);
    check(pumpUntil(&module.loginReplies, 2), "the next login is answered");
    check(kestrune_cxx_set_event_callback(&module, nullptr, nullptr) == 0, "the callback removed");

    misalignedCall(addressOf(&CKestruneModule::UDP_CheckSendQueue), &module, nullptr, 0, 12, 0,
                   "UDP_CheckSendQueue");
    module.UDP_CheckSendQueue();
    misalignedCall(addressOf(&CKestruneModule::UDP_SendKeepActive), &module, nullptr, 0, 4, 0,
                   "UDP_SendKeepActive");
    module.UDP_SendKeepActive();
    check(true, "sweeps and keep-alives, called both ways");

    // The server has just answered, so the silence test says no: 0 in AL.
    const size_t cut = misalignedCall(addressOf(&CKestruneModule::UDP_NetCut), &module, nullptr,
                                        0, 12, 0, "UDP_NetCut");
    check((cut & 0xFF) == 0 && !module.UDP_NetCut(), "UDP_NetCut is false after an answer");

    {
        // A second module stays idle while the first lives: the constructor's other way out.
        alignas(4) unsigned char raw[8];
        const size_t eax =
            misalignedCall(reinterpret_cast<const void*>(&importedDefaultConstructor), raw,
                           nullptr, 0, 12, 0, "default constructor");
        check(eax == word(raw) && linkOf(raw) == nullptr,
              "an idle second module: this in " HOST_RESULT_REGISTER ", no link");
        misalignedCall(reinterpret_cast<const void*>(&importedDestructor), raw, nullptr, 0, 4, 0,
                       "destructor");
    }
    {
        MsvcHost copy(module); // the host's own copy constructor around the library's
        check(linkOf(&copy) == linkOf(&module) && copy.name == 1 && copy.fieldsIntact(),
              "a copy shares the link");
        MsvcHost assigned(2); // another module: it stays idle while the first one lives
        assigned = module;
        check(linkOf(&assigned) == linkOf(&module) && assigned.name == 1,
              "an assigned module shares the link");
        // Through the copy, the callbacks still go to the module that made the link.
        copy.UDP_SendDataToServer(block, 5, 7, 8);
        check(pumpUntil(&module.blocks, 2), "the echo of a block sent through the copy arrives");
        check(module.calledOn == &module && module.lastCode1 == 7 && module.lastLength == 5 &&
                  copy.blocks == 1 && assigned.blocks == 1, // as copied, not called
              "it reaches the original module's override");
    }
    check(linkOf(&module) != nullptr, "destroying the copies leaves the module's link");

    misalignedCall(addressOf(&CKestruneModule::UDP_Logout), &module, nullptr, 0, 4, 0,
                   "UDP_Logout");
    check(module.fieldsIntact(), "logged out");
}

// A module on the host's heap that destroys itself inside one of its callbacks, as the header
// allows. What it saw is kept outside it, in the host's own state.
struct DeleteState {
    int callbacks = 0;
    int destroyed = 0;
    int loginReplies = 0;
};

class SelfDeletingHost final : public CKestruneModule {
public:
    SelfDeletingHost(DeleteState* state, bool inLoginReply)
        : state_(state), inLoginReply_(inLoginReply) {}
    ~SelfDeletingHost() { ++state_->destroyed; }

    void UDP_OnLoginReply(unsigned short) override {
        ++state_->callbacks;
        ++state_->loginReplies;
        if (inLoginReply_) delete this;
    }
    void UDP_OnRecvData(unsigned char*, unsigned short, unsigned short, unsigned short) override {
        ++state_->callbacks;
        delete this;
    }

private:
    DeleteState* state_;
    bool inLoginReply_;
};

void runDeleteInCallback(char* host, unsigned port, unsigned replyCode, char* key) {
    const bool inLoginReplyCases[] = {true, false};
    for (const bool inLoginReply : inLoginReplyCases) {
        DeleteState state;
        SelfDeletingHost* module = new SelfDeletingHost(&state, inLoginReply);
        module->UDP_Login(host, port, 44, key);
        if (!inLoginReply) {
            check(pumpUntil(&state.loginReplies, 1), "the self-deleting module is answered");
            unsigned char block[] = "delete me";
            module->UDP_SendDataToServer(block, sizeof block - 1, 1, 2);
        }
        check(pumpUntil(&state.destroyed, 1),
              inLoginReply ? "a module deletes itself inside UDP_OnLoginReply"
                           : "a module deletes itself inside UDP_OnRecvData");
        const int never = 1;
        pumpUntil(&never, 2, 300); // what is still on its way
        check(state.callbacks == (inLoginReply ? 1 : 2) && state.destroyed == 1,
              "no callback after the delete");

        MsvcHost next(3); // the library goes on: a new module has a link and a session of its own
        next.UDP_Login(host, port, 45, key);
        check(pumpUntil(&next.loginReplies, 1) && next.lastCode == replyCode &&
                  next.calledOn == &next && next.fieldsIntact(),
              "a module made afterwards logs in and is answered");
    }
}

struct CState {
    int loginReplies = 0;
    int blocks = 0;
    unsigned code = 0;
    unsigned length = 0;
};

void onCData(void* user, const uint8_t* data, uint16_t length, uint16_t code1, uint16_t code2) {
    auto* state = static_cast<CState*>(user);
    ++state->blocks;
    state->length = data != nullptr && code1 == 3 && code2 == 4 ? length : 0;
}

void onCLoginReply(void* user, uint16_t code) {
    auto* state = static_cast<CState*>(user);
    ++state->loginReplies;
    state->code = code;
}

// The C functions, cdecl: the caller pops.
void runCSession(const char* host, unsigned port, unsigned replyCode, const uint8_t* key) {
    CState state;
    kestrune_module* module = kestrune_module_create(onCData, onCLoginReply, &state);
    check(module != nullptr, "kestrune_module_create");
    check(kestrune_login(module, host, static_cast<uint16_t>(port), 43, key) == KESTRUNE_OK &&
              pumpUntil(&state.loginReplies, 1) && state.code == replyCode,
          "kestrune_login and its reply");
    const uint8_t block[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const size_t args[] = {word(module), word(block), sizeof block, 3, 4};
    const size_t status =
        misalignedFunctionCall(reinterpret_cast<const void*>(&kestrune_send_data), args, 5, 12,
                       0, "kestrune_send_data");
    check(status == KESTRUNE_OK && pumpUntil(&state.blocks, 1) && state.length == sizeof block,
          "kestrune_send_data and its echo");
    check(kestrune_net_cut(module) == 0, "kestrune_net_cut");
    kestrune_statistics statistics;
    statistics.size = sizeof statistics;
    check(kestrune_get_statistics(module, &statistics) == KESTRUNE_OK &&
              statistics.session.packets_sent == 2 && statistics.session.packets_acked == 2,
          "kestrune_get_statistics");
    EventState events;
    check(kestrune_set_event_callback(module, onEvent, &events) == KESTRUNE_OK &&
              kestrune_login(module, "0.0.0.0", static_cast<uint16_t>(port), 43, key) ==
                  KESTRUNE_ERROR_ARGUMENT &&
              events.count == 1 && events.kind == KESTRUNE_EVENT_LOGIN_REFUSED,
          "kestrune_set_event_callback: a refused login is an event");
    check(kestrune_logout(module) == KESTRUNE_OK && kestrune_module_destroy(module) == KESTRUNE_OK,
          "kestrune_logout and kestrune_module_destroy");
}

int run() {
    int argc = 0;
    char** argv = nullptr;
    char** env = nullptr;
    int startInfo = 0;
    __getmainargs(&argc, &argv, &env, 0, &startInfo);
    char key[8];
    char* end = nullptr;
    const unsigned long port = argc == 4 ? strtoul(argv[2], &end, 10) : 0;
    if (argc != 4 || *end != '\0' || port == 0 || port > 65535 ||
        !parseKey(getenv("KESTRUNE_KEY"), key)) {
        printf("usage: KESTRUNE_KEY=<16 hex digits> msvc_host HOST PORT REPLY_CODE\n");
        return 2;
    }
    const unsigned replyCode = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));

    checkRawMembers();
    runModuleSession(argv[1], static_cast<unsigned>(port), replyCode, key);
    check(true, "the module is destroyed");
    runDeleteInCallback(argv[1], static_cast<unsigned>(port), replyCode, key);
    runCSession(argv[1], static_cast<unsigned>(port), replyCode,
                reinterpret_cast<const uint8_t*>(key));
    printf("msvc_host: all checks passed\n");
    return 0;
}

} // namespace

extern "C" void hostEntry() {
    const int status = run();
    fflush(nullptr);
    ExitProcess(static_cast<unsigned>(status));
}
