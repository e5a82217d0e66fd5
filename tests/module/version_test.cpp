// The library reports the version it was built as: the project's version, in both forms, the same
// as the generated header says.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kestrune/kestrune_c.h"
#include "kestrune/version.h"

namespace {

TEST(Version, TextIsTheProjectVersionAndNumberPacksItsThreeParts) {
    EXPECT_STREQ(kestrune_version_string(), KESTRUNE_PROJECT_VERSION);
    EXPECT_STREQ(KESTRUNE_VERSION_STRING, KESTRUNE_PROJECT_VERSION);

    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(kestrune_version_string(), "%u.%u.%u", &major, &minor, &patch), 3);
    EXPECT_EQ(kestrune_version(), major << 16 | minor << 8 | patch);
    EXPECT_EQ(kestrune_version(), static_cast<uint32_t>(KESTRUNE_VERSION_NUMBER));
    EXPECT_EQ(major, static_cast<unsigned>(KESTRUNE_VERSION_MAJOR));
    EXPECT_EQ(minor, static_cast<unsigned>(KESTRUNE_VERSION_MINOR));
    EXPECT_EQ(patch, static_cast<unsigned>(KESTRUNE_VERSION_PATCH));
}

} // namespace
