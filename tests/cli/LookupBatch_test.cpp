/*
 * Tests the batch DNS lookup driver and the command's line format. LookupBatch pulls names from a
 * Next function and starts them through a Start function up to a concurrency limit. It passes each
 * result to a Report function, in input order or in completion order. FakeLookups ends lookups
 * from timers of the current MessageLoop so their timing can be arranged, and NameReader and
 * LookupLine cover reading names and formatting results as JSON lines.
 */
#include "cli/LookupBatch.h"

#include "dns/LookupBatch.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::cli {
namespace {

using dns::LookupBatch;
using dns::LookupBatchSettings;
using dns::LookupOutcome;
using dns::LookupResult;

// The command's printer: each result as its line, with whether it is an
// address.
LookupBatch::Report Printer(
    std::function<void(const std::string& line, bool ok)> print) {
  // The first argument, a number the batch passes with each report, is not used by this printer.
  return [print = std::move(print)](uint64_t, std::string_view name,
                                    const LookupResult& result) {
    print(LookupLine(name, result), result.ok());
  };
}

// A stand-in for the resolver: the lookup of "NAME/MS" ends MS milliseconds
// later from a timer of the loop, with the address 10.0.0.MS; it records
// how many lookups were out at once.
class FakeLookups {
 public:
  // The digits after the slash set both the delay and the last address byte, so b/20 ends after 20
  // ms with 10.0.0.20. The timer is killed at its first firing, and the shared flag makes a second
  // firing do nothing, so the callback runs once. The lambda captures this, so the object must
  // outlive the run.
  LookupBatch::Start Start() {
    return [this](std::string_view name, dns::Resolver::Callback callback) {
      const size_t slash = name.find('/');
      const int ms = std::stoi(std::string(name.substr(slash + 1)));
      // in_flight_ rises here and falls in the timer, so peak_ records the most lookups out at
      // once.
      ++in_flight_;
      peak_ = std::max(peak_, in_flight_);
      auto& loop = platform::MessageLoop::Current();
      auto fired = std::make_shared<bool>(false);
      loop.SetTimer(static_cast<uint32_t>(ms),
                    [this, ms, callback, fired](uint32_t id) {
                      platform::MessageLoop::Current().KillTimer(id);
                      if (*fired) return;
                      *fired = true;
                      --in_flight_;
                      LookupResult result;
                      result.outcome = LookupOutcome::kAddress;
                      result.address = "10.0.0." + std::to_string(ms);
                      callback(result);
                    });
    };
  }
  size_t peak() const { return peak_; }

 private:
  size_t in_flight_ = 0;
  size_t peak_ = 0;
};

// i lives in the mutable lambda, so each call returns the next name, and nullopt from then on once
// the list is used up.
LookupBatch::Next From(std::vector<std::string> names) {
  return [names = std::move(names),
          i = size_t{0}]() mutable -> std::optional<std::string> {
    if (i == names.size()) return std::nullopt;
    return names[i++];
  };
}

// The names of the printed lines, in the order printed.
std::vector<std::string> Names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    // The name is the first value quoted after a colon, the name field, because LookupLine writes
    // it first.
    const size_t start = line.find(":\"") + 2;
    names.push_back(line.substr(start, line.find('"', start) - start));
  }
  return names;
}

// The five names end after 40, 20, 1, 30 and 1 ms, with three allowed out at once. In input order
// the lines follow the input despite that timing.
TEST(LookupBatchTest, InputOrderWaitsForEarlierNamesCompletionOrderDoesNot) {
  // Later names end first.
  const std::vector<std::string> names = {"a/40", "b/20", "c/1", "d/30", "e/1"};
  for (bool completion : {false, true}) {
    SCOPED_TRACE(completion ? "completion order" : "input order");
    FakeLookups fake;
    std::vector<std::string> lines;
    LookupBatchSettings settings;
    settings.concurrency = 3;
    settings.completion_order = completion;
    LookupBatch batch(settings, fake.Start(), From(names),
                      Printer([&](const std::string& line, bool ok) {
                        EXPECT_TRUE(ok);
                        lines.push_back(line);
                      }));
    batch.Run();
    EXPECT_EQ(fake.peak(), 3u);
    if (completion) {
      // c ends before a and b; e, started when c ended, before a.
      const auto printed = Names(lines);
      EXPECT_EQ(printed.size(), 5u);
      EXPECT_EQ(printed.front(), "c/1");
      EXPECT_LT(std::find(printed.begin(), printed.end(), "e/1"),
                std::find(printed.begin(), printed.end(), "a/40"));
    } else {
      EXPECT_EQ(Names(lines), names);
    }
  }
}

// With reorder_limit 10 and concurrency 4, the window of started but unprinted names stays at most
// 10 + 4 = 14 while slow/60 holds the front, and all 201 names still print in input order.
TEST(LookupBatchTest, ASlowFirstNameHoldsAtMostTheReorderLimit) {
  // The first lookup takes long; the fast ones after it may only run ahead
  // by the limit, whatever the length of the input.
  std::vector<std::string> names = {"slow/60"};
  for (int i = 0; i < 200; ++i) names.push_back("n" + std::to_string(i) + "/1");
  FakeLookups fake;
  std::vector<std::string> lines;
  LookupBatchSettings settings;
  settings.concurrency = 4;
  settings.reorder_limit = 10;
  LookupBatch batch(
      settings, fake.Start(), From(names),
      Printer([&](const std::string& line, bool) { lines.push_back(line); }));
  batch.Run();
  EXPECT_EQ(Names(lines), names);
  EXPECT_LE(batch.peak_window(), 14u);
  EXPECT_EQ(batch.reported(), names.size());
}

// Once seven lines have printed, the stop function ends new starts, yet each lookup already out
// still reports, so the printed count equals the started count.
TEST(LookupBatchTest, StopEndsTheStartsAndThoseOutStillEnd) {
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("n" + std::to_string(i) + "/2");
  FakeLookups fake;
  size_t printed = 0;
  LookupBatchSettings settings;
  settings.concurrency = 5;
  LookupBatch batch(settings, fake.Start(), From(names),
                    Printer([&](const std::string&, bool) { ++printed; }),
                    [&] { return printed >= 7; });
  batch.Run();
  EXPECT_LT(batch.started(), names.size());
  EXPECT_EQ(printed, batch.started());
}

// A Start that throws RuntimeError still gets a line for that name, built from the error's number
// and text with outcome "other". In input order it keeps its place between a and c.
TEST(LookupBatchTest, ALookupThatCannotStartGetsItsLine) {
  for (bool completion : {false, true}) {
    SCOPED_TRACE(completion ? "completion order" : "input order");
    FakeLookups fake;
    LookupBatch::Start start = fake.Start();
    std::vector<std::string> lines;
    LookupBatchSettings settings;
    settings.completion_order = completion;
    LookupBatch batch(
        settings,
        [&](std::string_view name, dns::Resolver::Callback callback) {
          if (name == "boom/1") throw platform::RuntimeError(7, "No memory.");
          start(name, std::move(callback));
        },
        From({"a/5", "boom/1", "c/1"}),
        Printer([&](const std::string& line, bool) { lines.push_back(line); }));
    batch.Run();
    ASSERT_EQ(lines.size(), 3u);
    const auto boom = std::find_if(lines.begin(), lines.end(), [](auto& l) {
      return l.find("boom") != std::string::npos;
    });
    ASSERT_NE(boom, lines.end());
    EXPECT_NE(
        boom->find(
            R"("outcome":"other","ErrorNumber":7,"ErrorString":"No memory.")"),
        std::string::npos)
        << *boom;
    if (!completion) {
      EXPECT_EQ(Names(lines),
                (std::vector<std::string>{"a/5", "boom/1", "c/1"}));
    }
  }
}

// NameReader trims spaces and tabs, drops CR, skips blank lines and lines starting with #, keeps a
// # inside a name and keeps bytes as they are. A line longer than kMaxLine is skipped and its line
// number passed to the callback; a line of exactly kMaxLine is kept.
TEST(NameReaderTest, OneNameALine) {
  struct Case {
    std::string input;
    std::vector<std::string> names;
    std::vector<uint64_t> too_long;  // line numbers reported
    const char* why;
  };
  const std::string long_line(NameReader::kMaxLine + 1, 'x');
  const std::string longest(NameReader::kMaxLine, 'y');
  const Case cases[] = {
      {"a.test\nb.test\n", {"a.test", "b.test"}, {}, "plain lines"},
      {"a.test\r\nb.test",
       {"a.test", "b.test"},
       {},
       "CRLF, and no line end at the end"},
      {"  a.test \t\n\n \t \n#c.test\n d.test#x\n",
       {"a.test", "d.test#x"},
       {},
       "spaces around removed, blank and # lines skipped"},
      {"", {}, {}, "nothing"},
      {"\n\n", {}, {}, "only blank lines"},
      {"a\n" + long_line + "\nb\n",
       {"a", "b"},
       {2},
       "an over-long line is reported and the next still read"},
      {longest + "\n", {longest}, {}, "the longest line kept"},
      {std::string("a\0b\n\xff.test\n", 10),
       {std::string("a\0b", 3), "\xff.test"},
       {},
       "bytes are kept as they are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::istringstream in(c.input);
    std::vector<uint64_t> reported;
    NameReader reader(in, [&](uint64_t line) { reported.push_back(line); });
    std::vector<std::string> names;
    while (auto name = reader.Next()) names.push_back(*name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(reported, c.too_long);
    EXPECT_EQ(reader.too_long(), c.too_long.size());
    EXPECT_FALSE(reader.bad());
    EXPECT_FALSE(reader.Next()) << "stays at the end";
  }
}

// The line holds name, outcome, then sIPAddress or ErrorNumber and ErrorString, then ms with three
// decimals taken from microseconds, so 1234567 us prints 1234.567 and 5 us prints 0.005.
TEST(LookupLineTest, AddressOrErrorAndTheTime) {
  struct Case {
    std::string name;
    LookupResult result;
    std::string line;
    const char* why;
  };
  auto result = [](LookupOutcome outcome, std::string address, int32_t number,
                   std::string text, int64_t us) {
    LookupResult r;
    r.outcome = outcome;
    r.address = std::move(address);
    r.error_number = number;
    r.error_text = std::move(text);
    r.elapsed = std::chrono::microseconds(us);
    return r;
  };
  const Case cases[] = {
      {"one.test", result(LookupOutcome::kAddress, "203.0.113.10", 0, "", 412),
       R"({"name":"one.test","outcome":"address","sIPAddress":"203.0.113.10","ms":0.412})",
       "an address"},
      {"missing.test",
       result(LookupOutcome::kNotFound, "", 11001, "Host not found.", 1234567),
       R"({"name":"missing.test","outcome":"not-found","ErrorNumber":11001,"ErrorString":"Host not found.","ms":1234.567})",
       "an error"},
      {"",
       result(LookupOutcome::kEmptyName, "", -21001,
              "No domain name specified.", 5),
       R"({"name":"","outcome":"empty-name","ErrorNumber":-21001,"ErrorString":"No domain name specified.","ms":0.005})",
       "the empty name, a negative number"},
      {" 10.0.0.1", result(LookupOutcome::kLiteral, " 10.0.0.1", 0, "", 0),
       R"({"name":" 10.0.0.1","outcome":"literal","sIPAddress":" 10.0.0.1","ms":0.000})",
       "a literal comes back unchanged"},
      {"a\"b\\\x01\xff.test",
       result(LookupOutcome::kBadName, "", 11001, "Host not found.", 1000),
       R"({"name":"a\"b\\\u0001\udcff.test","outcome":"bad-name","ErrorNumber":11001,"ErrorString":"Host not found.","ms":1.000})",
       "escapes, and a byte that is not UTF-8 kept as its escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(LookupLine(c.name, c.result), c.line + "\n");
  }
}

}  // namespace
}  // namespace quenlaris::cli
