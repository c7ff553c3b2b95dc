/*
 * Checks Collection's one-based positions: Add appends, and Item and Remove take positions from 1
 * to Count(). The order of the remaining items must be kept after removals at the front, back and
 * middle. Positions outside that range fail with error 9. Access by name through CallMethod and
 * GetProperty accepts "add" and "Count", gives 438 for an unknown method and 450 for Add without
 * an argument.
 */
#include <quenlaris/platform/Collection.h>

#include <gtest/gtest.h>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::platform {
namespace {

// Returns the number of the RuntimeError that f throws, or 0 if f returns normally. Any other
// exception propagates.
int ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& error) {
    return error.number();
  }
  return 0;
}

TEST(CollectionTest, OneBasedAddItemRemoveCount) {
  Ref<Collection> c = MakeRef<Collection>();
  EXPECT_EQ(c->Count(), 0);
  c->Add(Variant(u"a"));
  c->Add(Variant(u"b"));
  c->Add(Variant(u"c"));
  EXPECT_EQ(c->Item(1).string(), u"a");
  c->Remove(2);
  EXPECT_EQ(c->Count(), 2);
  EXPECT_EQ(c->Item(2).string(), u"c");
}

TEST(CollectionTest, RemovingFrontBackAndMiddleKeepsTheOrder) {
  Ref<Collection> c = MakeRef<Collection>();
  for (char16_t ch = u'a'; ch <= u'f'; ++ch)
    c->Add(Variant(std::u16string(1, ch)));
  c->Remove(1);           // front: b c d e f
  c->Remove(c->Count());  // back: b c d e
  c->Remove(2);           // middle: b d e
  c->Add(Variant(u"g"));  // b d e g
  c->Remove(1);           // d e g
  ASSERT_EQ(c->Count(), 3);
  EXPECT_EQ(c->Item(1).string(), u"d");
  EXPECT_EQ(c->Item(2).string(), u"e");
  EXPECT_EQ(c->Item(3).string(), u"g");
}

TEST(CollectionTest, PositionsOutOfRangeFailWith9) {
  Ref<Collection> c = MakeRef<Collection>();
  c->Add(Variant(1));
  // Positions 0 and Count()+1 lie just outside the valid range 1..1.
  EXPECT_EQ(ErrorOf([&] { (void)c->Item(0); }), 9);
  EXPECT_EQ(ErrorOf([&] { (void)c->Item(2); }), 9);
  EXPECT_EQ(ErrorOf([&] { c->Remove(-1); }), 9);
}

TEST(CollectionTest, MembersByName) {
  Ref<Collection> c = MakeRef<Collection>();
  Variant item(u"x");
  c->CallMethod(u"add", std::span<Variant>(&item, 1));
  EXPECT_EQ(c->GetProperty(u"Count").long_value(), 1);
  Variant position(1);
  EXPECT_EQ(c->CallMethod(u"Item", std::span<Variant>(&position, 1)).string(),
            u"x");
  EXPECT_EQ(ErrorOf([&] { (void)c->CallMethod(u"Clear", {}); }), 438);
  EXPECT_EQ(ErrorOf([&] { (void)c->CallMethod(u"Add", {}); }), 450);
}

}  // namespace
}  // namespace quenlaris::platform
