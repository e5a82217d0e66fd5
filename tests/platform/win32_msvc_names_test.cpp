// The members of CKestruneModule under the names Microsoft's compiler gives them, in the real
// Kestrune.dll, called the way a host of that compiler calls them (__thiscall on x86, the one x64
// convention on x64): the constructors return the object (a Microsoft-ABI caller may go on with
// the returned address as `this`), install the exported table ??_7CKestruneModule@@6B@, and
// every other name is GCC's own member. .ci/wine-host.sh runs a whole Microsoft-ABI host against
// the reference server; this shows the same entries without a server, in the suite.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

#if defined(__i386__)
#define MSVC_MEMBER __attribute__((thiscall))
#define MSVC_NAME(x86, x64) x86
#else
#define MSVC_MEMBER
#define MSVC_NAME(x86, x64) x64
#endif

// The members as plain functions of the object and their arguments. GCC applies thiscall to such
// a pointer (the object in ECX, the arguments on the stack, the callee popping them) but warns
// that it is meant for members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
typedef void*(MSVC_MEMBER* Constructor)(void* self);
typedef void*(MSVC_MEMBER* CopyConstructor)(void* self, const void* other);
typedef void*(MSVC_MEMBER* Assignment)(void* self, const void* other);
typedef void(MSVC_MEMBER* Destructor)(void* self);
#pragma GCC diagnostic pop

// Storage for one module: the table pointer and the link.
struct RawModule {
    const void* table;
    const void* link;
};

class Win32MsvcNames : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = LoadLibraryW(L"Kestrune.dll");
        ASSERT_NE(library_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        if (library_ != nullptr) FreeLibrary(library_);
    }

    void* find(const char* name) const {
        return reinterpret_cast<void*>(GetProcAddress(library_, name));
    }
    template <typename Function> Function member(const char* name) const {
        void* const address = find(name);
        EXPECT_NE(address, nullptr) << name;
        Function function;
        std::memcpy(&function, &address, sizeof function);
        return function;
    }

private:
    HMODULE library_ = nullptr;
};

TEST_F(Win32MsvcNames, ConstructorsAndAssignmentReturnTheObjectWithTheExportedTable) {
    const auto construct = member<Constructor>(MSVC_NAME("??0CKestruneModule@@QAE@XZ",
                                                         "??0CKestruneModule@@QEAA@XZ"));
    const auto copy = member<CopyConstructor>(MSVC_NAME("??0CKestruneModule@@QAE@ABV0@@Z",
                                                        "??0CKestruneModule@@QEAA@AEBV0@@Z"));
    const auto assign = member<Assignment>(MSVC_NAME("??4CKestruneModule@@QAEAAV0@ABV0@@Z",
                                                     "??4CKestruneModule@@QEAAAEAV0@AEBV0@@Z"));
    const auto destroy = member<Destructor>(MSVC_NAME("??1CKestruneModule@@QAE@XZ",
                                                      "??1CKestruneModule@@QEAA@XZ"));
    const auto* const table = static_cast<const void* const*>(find("??_7CKestruneModule@@6B@"));
    const auto* const gccVtable = static_cast<const void* const*>(find("_ZTV15CKestruneModule"));
    ASSERT_TRUE(construct && copy && assign && destroy && table && gccVtable);
    // GCC's vtable: the offset to the top and the type information, then the two slots.
    EXPECT_EQ(table, gccVtable + 2);
    EXPECT_NE(table[0], nullptr);
    EXPECT_NE(table[1], nullptr);

    RawModule first{}, idle{}, copied{};
    EXPECT_EQ(construct(&first), &first);
    EXPECT_EQ(first.table, table);
    EXPECT_NE(first.link, nullptr);
    EXPECT_EQ(construct(&idle), &idle); // a second live module stays idle
    EXPECT_EQ(idle.table, table);
    EXPECT_EQ(idle.link, nullptr);

    EXPECT_EQ(copy(&copied, &first), &copied);
    EXPECT_EQ(copied.table, table);
    EXPECT_EQ(copied.link, first.link);
    EXPECT_EQ(assign(&idle, &first), &idle);
    EXPECT_EQ(idle.link, first.link);

    destroy(&copied);
    destroy(&idle);
    destroy(&first);
    // The link is gone with the last module that held it: a new module gets one of its own.
    RawModule next{};
    EXPECT_EQ(construct(&next), &next);
    EXPECT_NE(next.link, nullptr);
    destroy(&next);
}

// Where an entry ends up: past its jumps (E9 rel32 or EB rel8), as far as two of them go.
const unsigned char* jumpTarget(const void* entry) {
    const auto* code = static_cast<const unsigned char*>(entry);
    for (int hop = 0; hop < 2; ++hop) {
        if (code[0] == 0xE9) {
            std::int32_t offset;
            std::memcpy(&offset, code + 1, sizeof offset);
            code += 5 + offset;
        } else if (code[0] == 0xEB) {
            code += 2 + static_cast<std::int8_t>(code[1]);
        } else {
            break;
        }
    }
    return code;
}

TEST_F(Win32MsvcNames, EveryOtherNameIsGccsMember) {
    struct Case {
        const char* microsoft;
        const char* gcc;
    };
    const Case cases[] = {
        {MSVC_NAME("??1CKestruneModule@@QAE@XZ", "??1CKestruneModule@@QEAA@XZ"),
         "_ZN15CKestruneModuleD2Ev"},
        {MSVC_NAME("??4CKestruneModule@@QAEAAV0@ABV0@@Z", "??4CKestruneModule@@QEAAAEAV0@AEBV0@@Z"),
         "_ZN15CKestruneModuleaSERKS_"},
        {MSVC_NAME("?UDP_Login@CKestruneModule@@QAEXPADII0@Z",
                   "?UDP_Login@CKestruneModule@@QEAAXPEADII0@Z"),
         "_ZN15CKestruneModule9UDP_LoginEPcjjS0_"},
        {MSVC_NAME("?UDP_Logout@CKestruneModule@@QAEXXZ", "?UDP_Logout@CKestruneModule@@QEAAXXZ"),
         "_ZN15CKestruneModule10UDP_LogoutEv"},
        {MSVC_NAME("?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ",
                   "?UDP_CheckSendQueue@CKestruneModule@@QEAAXXZ"),
         "_ZN15CKestruneModule18UDP_CheckSendQueueEv"},
        {MSVC_NAME("?UDP_SendKeepActive@CKestruneModule@@QAEXXZ",
                   "?UDP_SendKeepActive@CKestruneModule@@QEAAXXZ"),
         "_ZN15CKestruneModule18UDP_SendKeepActiveEv"},
        {MSVC_NAME("?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z",
                   "?UDP_SendDataToServer@CKestruneModule@@QEAAXPEAEGGG@Z"),
         "_ZN15CKestruneModule20UDP_SendDataToServerEPhttt"},
        {MSVC_NAME("?UDP_NetCut@CKestruneModule@@QAE_NXZ", "?UDP_NetCut@CKestruneModule@@QEAA_NXZ"),
         "_ZN15CKestruneModule10UDP_NetCutEv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.microsoft);
        const void* const microsoft = find(c.microsoft);
        const void* const gcc = find(c.gcc);
        ASSERT_NE(microsoft, nullptr);
        ASSERT_NE(gcc, nullptr);
        EXPECT_EQ(jumpTarget(microsoft), jumpTarget(gcc)) << "does not end in " << c.gcc;
    }
}

} // namespace
