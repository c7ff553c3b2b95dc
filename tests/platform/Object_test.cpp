#include <quenlaris/platform/Object.h>

#include <gtest/gtest.h>

#include <type_traits>

#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/platform/Variant.h>
#include "testing/TestObjects.h"

namespace quenlaris::platform {
namespace {

using testing::Tracked;

// An object ends only in Release: none is made but by MakeRef, and none is
// deleted but through its last reference (a Collection on the stack or in a
// unique_ptr does not compile).
static_assert(!std::is_destructible_v<Object>);
static_assert(!std::is_default_constructible_v<Collection>);
static_assert(!std::is_destructible_v<Collection>);

TEST(RefTest, LastReferenceDestroysTheObject) {
  bool destroyed = false;
  {
    Ref<Object> a = MakeRef<Tracked>(&destroyed);
    Ref<Object> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    a = nullptr;
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

TEST(CoLockObjectExternalTest, LockKeepsObjectAliveWithoutOtherHolders) {
  bool destroyed = false;
  Object* raw = nullptr;
  {
    Ref<Object> host = MakeRef<Tracked>(&destroyed);
    raw = host.get();
    CoLockObjectExternal(raw, true, true);
    CoLockObjectExternal(raw, true, true);
  }
  EXPECT_FALSE(destroyed);
  CoLockObjectExternal(raw, false, true);
  EXPECT_FALSE(destroyed);
  CoLockObjectExternal(raw, false, true);
  EXPECT_TRUE(destroyed);
}

TEST(CoLockObjectExternalTest, UnlockWithoutLockDoesNothing) {
  bool destroyed = false;
  Ref<Object> host = MakeRef<Tracked>(&destroyed);
  CoLockObjectExternal(host.get(), false, true);
  EXPECT_EQ(host->RefCount(), 1);
  EXPECT_FALSE(destroyed);
}

TEST(ObjectTest, UnknownMemberFailsWith438) {
  Ref<Object> object = MakeRef<Tracked>(nullptr);
  try {
    (void)object->GetProperty(u"sTag");
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), 438);
  }
}

}  // namespace
}  // namespace quenlaris::platform
