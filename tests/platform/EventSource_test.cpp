#include <quenlaris/platform/EventSource.h>

#include <gtest/gtest.h>

#include "testing/TestObjects.h"

namespace quenlaris::platform {
namespace {

using testing::RecordingSink;

TEST(EventSourceTest, RaisesInConnectionOrderWithArgumentsByReference) {
  EventSource source;
  auto first = MakeRef<RecordingSink>();
  auto second = MakeRef<RecordingSink>();
  first->reaction = [](std::u16string_view, std::span<Variant> args) {
    args[0] = Variant(u"changed");
  };
  source.Connect(first);
  source.Connect(second);
  std::vector<Variant> args{Variant(u"original"), Variant(3)};
  source.Raise(u"AddLinkToQueue", 3, args);
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0].args[0].string(), u"original");
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(second->calls[0].args[0].string(), u"changed");
  EXPECT_EQ(args[0].string(), u"changed");
}

TEST(EventSourceTest, DisconnectDuringRaiseStillDeliversThisEvent) {
  EventSource source;
  auto first = MakeRef<RecordingSink>();
  auto second = MakeRef<RecordingSink>();
  uint32_t second_cookie = 0;
  first->reaction = [&](std::u16string_view, std::span<Variant>) {
    source.Disconnect(second_cookie);
  };
  source.Connect(first);
  second_cookie = source.Connect(second);
  source.Raise(u"Done", 1, {});
  source.Raise(u"Done", 1, {});
  EXPECT_EQ(first->calls.size(), 2u);
  EXPECT_EQ(second->calls.size(), 1u);
}

// The only sink may disconnect itself, drop the last other reference to
// itself and connect another sink during its call: it lives until the call
// returns, and the new sink gets the events raised after this one.
TEST(EventSourceTest, OnlySinkReplacingItselfDuringRaise) {
  EventSource source;
  auto only = MakeRef<RecordingSink>();
  auto later = MakeRef<RecordingSink>();
  uint32_t cookie = 0;
  Ref<RecordingSink>* held = &only;
  only->reaction = [&](std::u16string_view, std::span<Variant>) {
    source.Disconnect(cookie);
    *held = nullptr;
    // This closure belongs to the sink: its captures are read after the
    // sink's last reference outside the event is gone.
    source.Connect(later);
  };
  cookie = source.Connect(only);
  source.Raise(u"Done", 1, {});
  EXPECT_EQ(later->calls.size(), 0u);
  source.Raise(u"Done", 1, {});
  EXPECT_EQ(later->calls.size(), 1u);
}

TEST(EventSourceTest, SinkWithoutTheMemberIsPassedOver) {
  EventSource source;
  source.Connect(MakeRef<testing::Tracked>(nullptr));
  auto recorder = MakeRef<RecordingSink>();
  source.Connect(recorder);
  source.Raise(u"Done", 1, {});
  EXPECT_EQ(recorder->calls.size(), 1u);
}

}  // namespace
}  // namespace quenlaris::platform
