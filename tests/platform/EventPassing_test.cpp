// How a source hands its event arguments to several sinks: shared by
// reference, or a fresh copy for each sink by value.
#include <gtest/gtest.h>

#include <quenlaris/platform/EventSource.h>
#include "testing/TestObjects.h"

namespace quenlaris::platform {
namespace {

using testing::RecordingSink;

struct Outcome {
  std::u16string second_saw;
  int32_t second_saw_number;
  std::u16string raiser_has;
};

// A first sink overwrites both arguments (with a String where a Long
// belongs); what do the second sink and the raiser see?
Outcome RaiseThroughMeddlingSink(EventSource::Passing passing) {
  EventSource source(passing);
  auto first = MakeRef<RecordingSink>();
  auto second = MakeRef<RecordingSink>();
  first->reaction = [](std::u16string_view, std::span<Variant> args) {
    args[0] = Variant(u"CHANGED");
    args[1] = Variant(u"CHANGED");
  };
  source.Connect(first);
  source.Connect(second);
  std::vector<Variant> args{Variant(u"original"), Variant(11001)};
  source.Raise(u"DnsError", 2, args);
  EXPECT_EQ(second->calls.size(), 1u);
  const Variant& number = second->calls.at(0).args.at(1);
  return {second->calls.at(0).args.at(0).string(),
          number.type() == VariantType::kLong ? number.long_value() : -1,
          args[0].string()};
}

TEST(EventPassingTest, ByValueEachSinkGetsItsOwnCopy) {
  const Outcome seen = RaiseThroughMeddlingSink(EventSource::Passing::kByValue);
  EXPECT_EQ(seen.second_saw, u"original");
  EXPECT_EQ(seen.second_saw_number, 11001);
  EXPECT_EQ(seen.raiser_has, u"original");
}

TEST(EventPassingTest, ByReferenceTheChangeReachesLaterSinksAndTheRaiser) {
  const Outcome seen =
      RaiseThroughMeddlingSink(EventSource::Passing::kByReference);
  EXPECT_EQ(seen.second_saw, u"CHANGED");
  EXPECT_EQ(seen.second_saw_number, -1);  // no longer a Long
  EXPECT_EQ(seen.raiser_has, u"CHANGED");
}

}  // namespace
}  // namespace quenlaris::platform
