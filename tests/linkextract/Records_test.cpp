#include <gtest/gtest.h>

#include <type_traits>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/linkextract/PageLine.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris {

// The component's own code makes keys; the tests stand in for it.
struct PageLineKeyForTesting {
  static PageLine::Key Make() { return PageLine::Key(); }
};

namespace {

using platform::MakeRef;
using platform::RuntimeError;
using platform::Variant;

// The component's objects are made only by MakeRef and end only in Release:
// on the stack or in a unique_ptr, the start queue would delete them again.
static_assert(!std::is_default_constructible_v<CExtractLinks>);
static_assert(!std::is_destructible_v<CExtractLinks>);
static_assert(!std::is_default_constructible_v<LinkTypes>);
static_assert(!std::is_destructible_v<LinkTypes>);
static_assert(!std::is_constructible_v<PageLine, PageLine::Key>);
static_assert(!std::is_destructible_v<PageLine>);

TEST(LinkTypesTest, NewRecordIsEmptyAndKeepsValuesUnchanged) {
  auto link_type = MakeRef<LinkTypes>();
  EXPECT_EQ(link_type->GetProperty(u"sTag").string(), u"");
  EXPECT_EQ(link_type->GetProperty(u"sAttribute").string(), u"");
  std::u16string tag = u" a ";
  link_type->PutProperty(u"sTag", Variant(tag));
  tag[1] = u'b';
  EXPECT_EQ(link_type->GetProperty(u"STAG").string(), u" a ");
  link_type->PutProperty(u"sAttribute", Variant(7));
  EXPECT_EQ(link_type->sAttribute(), u"7");
}

TEST(PageLineTest, DefaultsAndReadOnlyInterface) {
  auto line = MakeRef<PageLine>(PageLineKeyForTesting::Make());
  EXPECT_EQ(line->GetProperty(u"sPage").string(), u"");
  EXPECT_EQ(line->GetProperty(u"sActualURL").string(), u"");
  EXPECT_EQ(line->GetProperty(u"nLine").long_value(), 0);
  EXPECT_EQ(line->GetProperty(u"nStartPos").long_value(), 0);
  EXPECT_EQ(line->GetProperty(u"nEndPos").long_value(), 0);
  try {
    line->PutProperty(u"nLine", Variant(3));
    FAIL() << "a host must not be able to write a PageLine";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), 438);
  }
}

}  // namespace
}  // namespace quenlaris
