#include "platform/SystemLibrary.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace quenlaris::platform {
namespace {

TEST(SystemLibraryTest, BindsFunctionsAndNamesWhatIsMissing) {
  SystemLibrary zlib("libz.so.1");
  decltype(&::zlibVersion) version = nullptr;
  zlib.Bind("zlibVersion", version);
  ASSERT_TRUE(zlib.loaded()) << zlib.error();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), ::zlibVersion());

  // A name the library lacks leaves the function null and says which.
  decltype(&::zlibVersion) absent = version;
  zlib.Bind("quenlarisNoSuchFunction", absent);
  EXPECT_EQ(absent, nullptr);
  EXPECT_FALSE(zlib.loaded());
  EXPECT_EQ(zlib.error(), "libz.so.1 has no quenlarisNoSuchFunction");

  // A library the system lacks binds nothing, and the loader's reason
  // comes with its name.
  SystemLibrary none("libquenlaris-no-such-library.so.9");
  decltype(&::zlibVersion) unbound = version;
  none.Bind("zlibVersion", unbound);
  EXPECT_EQ(unbound, nullptr);
  EXPECT_EQ(none.error().rfind(
                "libquenlaris-no-such-library.so.9 cannot be loaded: ", 0),
            0u)
      << none.error();
}

}  // namespace
}  // namespace quenlaris::platform
