/*
 * Tests the system socket library's start counting, the failures it gives before any start, its
 * address formatting, and how ScopedSocketLibrary changes what CurrentSocketLibrary returns.
 * Startup and Cleanup act as a counter: each successful Startup needs one Cleanup, and a Cleanup
 * with none outstanding returns kSockErrNotInitialised. SystemSocketLibrary gives the same object
 * on every call, as the address checks in the last test show, so each test must end with the count
 * back at zero or the next one starts from a different state.
 */
#include "platform/SocketLibrary.h"

#include <gtest/gtest.h>

#include <array>

#include "FakeSocketLibrary.h"

namespace quenlaris::platform {
namespace {

// The system implementation without the network: its start counting and
// the failures it gives before any query is sent.
TEST(SystemSocketLibraryTest, StartsAreCountedAndLookupsNeedOne) {
  SocketLibrary& library = SystemSocketLibrary();
  EXPECT_EQ(library.Cleanup(), kSockErrNotInitialised);
  EXPECT_FALSE(library.GetHostByName("localhost"));
  EXPECT_EQ(library.LastError(), kSockErrNotInitialised);

  EXPECT_EQ(library.Startup(kSocketVersion11), 0);
  EXPECT_EQ(library.Startup(kSocketVersion11), 0);
  EXPECT_EQ(library.Cleanup(), 0);
  EXPECT_EQ(library.Cleanup(), 0);
  EXPECT_EQ(library.Cleanup(), kSockErrNotInitialised);

  // A failed Startup must not raise the count, so the next Cleanup still reports
  // kSockErrNotInitialised.
  EXPECT_EQ(library.Startup(0x0100), kSockErrVersionNotSupported);
  EXPECT_EQ(library.Cleanup(), kSockErrNotInitialised)
      << "a failed start counts nothing";
}

TEST(SystemSocketLibraryTest, NameWithNulIsNotFoundWithoutAQuery) {
  SocketLibrary& library = SystemSocketLibrary();
  ASSERT_EQ(library.Startup(kSocketVersion11), 0);
  // The view is 11 bytes with a NUL after "localhost", so as a C string it would read as a plain
  // "localhost". The test expects kSockErrHostNotFound instead, and the count still needs its
  // matching Cleanup.
  EXPECT_FALSE(library.GetHostByName(std::string_view("localhost\0x", 11)));
  EXPECT_EQ(library.LastError(), kSockErrHostNotFound);
  EXPECT_EQ(library.Cleanup(), 0);
}

TEST(SystemSocketLibraryTest, AddressToText) {
  const std::array<uint8_t, 4> address{203, 0, 113, 255};
  EXPECT_EQ(SystemSocketLibrary().AddressToText(address), "203.0.113.255");
}

// Each scope restores whatever library was current when it was made, so nested scopes unwind back
// to the system library in reverse order.
TEST(ScopedSocketLibraryTest, ScopesNestAndRestore) {
  testing::FakeSocketLibrary outer;
  testing::FakeSocketLibrary inner;
  EXPECT_EQ(&CurrentSocketLibrary(), &SystemSocketLibrary());
  {
    ScopedSocketLibrary a(outer);
    EXPECT_EQ(&CurrentSocketLibrary(), &outer);
    {
      ScopedSocketLibrary b(inner);
      EXPECT_EQ(&CurrentSocketLibrary(), &inner);
    }
    EXPECT_EQ(&CurrentSocketLibrary(), &outer);
  }
  EXPECT_EQ(&CurrentSocketLibrary(), &SystemSocketLibrary());
}

}  // namespace
}  // namespace quenlaris::platform
