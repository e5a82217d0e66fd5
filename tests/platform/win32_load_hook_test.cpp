// The DLL entry point runs the start-up once per load and the shutdown once per unload, refuses
// the load when the start-up fails, and does nothing for threads. It is tried on a test DLL made
// of the real entry point and a start-up that counts its calls (win32_load_hook/).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <thread>

namespace {

int counted(const char* name) {
    char text[16] = "0";
    GetEnvironmentVariableA(name, text, sizeof text);
    return std::atoi(text);
}

class Win32LoadHook : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableA("KESTRUNE_TEST_LOADS", nullptr);
        SetEnvironmentVariableA("KESTRUNE_TEST_UNLOADS", nullptr);
        SetEnvironmentVariableA("KESTRUNE_TEST_REFUSE_LOAD", nullptr);
    }
    void TearDown() override { SetEnvironmentVariableA("KESTRUNE_TEST_REFUSE_LOAD", nullptr); }

    static HMODULE load() { return LoadLibraryW(L"kestrune_test_load_hook.dll"); }
};

TEST_F(Win32LoadHook, LoadStartsUpOnceAndUnloadShutsDownOnce) {
    HMODULE library = load();
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    EXPECT_EQ(counted("KESTRUNE_TEST_LOADS"), 1);
    EXPECT_EQ(counted("KESTRUNE_TEST_UNLOADS"), 0);

    std::thread([] {}).join(); // a thread that starts and ends runs neither
    EXPECT_EQ(counted("KESTRUNE_TEST_LOADS"), 1);
    EXPECT_EQ(counted("KESTRUNE_TEST_UNLOADS"), 0);

    ASSERT_TRUE(FreeLibrary(library));
    EXPECT_EQ(counted("KESTRUNE_TEST_LOADS"), 1);
    EXPECT_EQ(counted("KESTRUNE_TEST_UNLOADS"), 1);
}

TEST_F(Win32LoadHook, FailedStartUpRefusesTheLoadWithoutASecondShutdown) {
    // The start-up has already run the shutdown when it fails; the detach that Windows sends
    // after a refused attach must not run it again.
    SetEnvironmentVariableA("KESTRUNE_TEST_REFUSE_LOAD", "1");
    HMODULE library = load();
    EXPECT_EQ(library, nullptr);
    if (library != nullptr) FreeLibrary(library);
    EXPECT_EQ(counted("KESTRUNE_TEST_LOADS"), 1);
    EXPECT_EQ(counted("KESTRUNE_TEST_UNLOADS"), 0);

    // The library can be loaded again once start-up succeeds.
    SetEnvironmentVariableA("KESTRUNE_TEST_REFUSE_LOAD", nullptr);
    library = load();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(counted("KESTRUNE_TEST_LOADS"), 2);
    FreeLibrary(library);
    EXPECT_EQ(counted("KESTRUNE_TEST_UNLOADS"), 1);
}

} // namespace
