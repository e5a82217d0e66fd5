// Kestrune.dll, looked up by name as a host in another language binds it: both version functions
// are exported undecorated and report the version its headers carry.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

#include "kestrune/version.h"

namespace {

using VersionNumber = std::uint32_t (*)();
using VersionText = const char* (*)();

TEST(Win32LoadedVersion, TheDllReportsTheVersionOfItsHeaders) {
    HMODULE library = LoadLibraryW(L"Kestrune.dll");
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    const auto number = reinterpret_cast<VersionNumber>(
        reinterpret_cast<void*>(GetProcAddress(library, "kestrune_version")));
    const auto text = reinterpret_cast<VersionText>(
        reinterpret_cast<void*>(GetProcAddress(library, "kestrune_version_string")));
    ASSERT_NE(number, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(number(), static_cast<std::uint32_t>(KESTRUNE_VERSION_NUMBER));
    EXPECT_STREQ(text(), KESTRUNE_VERSION_STRING);
    EXPECT_TRUE(FreeLibrary(library));
}

} // namespace
