/*
 * Checks how CurrentRuntimeError turns the exception being handled into a RuntimeError. A
 * RuntimeError keeps its number and text, std::bad_alloc and std::length_error become 7 with Out
 * of memory, and any other failure becomes 51. The ForeignFailure passed in decides the text for
 * 51: use_what set to false gives the standard description, and other_description replaces the
 * text for exceptions that are not std::exception. CurrentErrorNumber must agree with the number.
 */
#include <quenlaris/platform/RuntimeError.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace quenlaris::platform {
namespace {

TEST(CurrentRuntimeErrorTest, EachKindOfException) {
  // With use_what false, a standard exception's what() text is dropped for "Run-time error".
  const ForeignFailure standard_text{.use_what = false};
  const ForeignFailure start_queue{.other_description = "unknown failure"};
  struct Case {
    std::function<void()> fail;
    ForeignFailure foreign;
    int32_t number;
    std::string description;
    const char* why;
  } cases[] = {
      {[] { throw RuntimeError(70); },
       {},
       70,
       "Permission denied",
       "a run-time error is itself"},
      {[] { throw RuntimeError(4321, "own text"); }, start_queue, 4321,
       "own text", "whatever the foreign rule"},
      {[] { throw std::bad_alloc(); }, start_queue, 7, "Out of memory",
       "out of memory"},
      {[] { throw std::length_error("too long"); },
       {},
       7,
       "Out of memory",
       "a string that cannot grow is out of memory"},
      {[] { throw std::logic_error("host bug"); },
       {},
       51,
       "host bug",
       "a foreign failure: the internal error with its own text"},
      {[] { throw std::logic_error("host bug"); }, standard_text, 51,
       "Run-time error", "or with the standard description"},
      {[] { throw 42; }, {}, 51, "Run-time error", "not a standard exception"},
      {[] { throw std::logic_error("host bug"); }, start_queue, 51, "host bug",
       "a foreign failure with its own text whatever the rule for the rest"},
      {[] { throw 42; }, start_queue, 51, "unknown failure",
       "another text for the rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      c.fail();
      ADD_FAILURE() << "must throw";
    } catch (...) {
      // Both calls read the exception currently being handled, so they must run inside the catch
      // block.
      const RuntimeError error = CurrentRuntimeError(c.foreign);
      EXPECT_EQ(error.number(), c.number);
      EXPECT_EQ(error.description(), c.description);
      EXPECT_EQ(CurrentErrorNumber(), c.number);
    }
  }
}

}  // namespace
}  // namespace quenlaris::platform
