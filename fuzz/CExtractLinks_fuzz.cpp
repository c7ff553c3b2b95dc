// Fuzz target for the whole extraction run on arbitrary page bytes: every
// run ends with exactly one Done or run-ending Error, and every link's
// positions lie inside the page, hold the value as found (in the page with
// comments and scripts blanked), and carry the value's line in the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzText.h"
#include "host/MStartAsync.h"
#include "linkextract/CExtractLinks.h"
#include "linkextract/LinkTypes.h"
#include "platform/Collection.h"
#include "platform/CodePage.h"
#include "platform/EventSource.h"
#include "platform/MessageLoop.h"
#include "urltext/MExtractLinks.h"

namespace {

using quenlaris::platform::Collection;
using quenlaris::platform::InvokeKind;
using quenlaris::platform::MakeRef;
using quenlaris::platform::Object;
using quenlaris::platform::Ref;
using quenlaris::platform::Variant;

struct Event {
  std::u16string name;
  std::vector<Variant> args;
};

class Recorder : public Object {
 public:
  std::u16string_view ClassName() const override { return u"Recorder"; }
  Variant Invoke(std::u16string_view name, InvokeKind,
                 std::span<Variant> args) override {
    events.push_back({std::u16string(name), {args.begin(), args.end()}});
    return {};
  }
  std::vector<Event> events;
};

Ref<Collection> LinkTypesFixture() {
  auto types = MakeRef<Collection>();
  const char16_t* pairs[][2] = {{u"a", u"href"},     {u"area", u"href"},
                                {u"frame", u"src"},  {u"iframe", u"src"},
                                {u"img", u"src"},    {u"link", u"href"}};
  for (auto& pair : pairs) {
    auto type = MakeRef<quenlaris::LinkTypes>();
    type->set_sTag(pair[0]);
    type->set_sAttribute(pair[1]);
    types->Add(Ref<Object>(type));
  }
  return types;
}

bool EqualsIgnoringAsciiCase(std::string_view bytes, std::string_view word) {
  if (bytes.size() != word.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenlaris::fuzz::Fail;
  static Ref<Collection> types = LinkTypesFixture();
  const bool utf8 = size > 0 && (data[0] & 1) != 0;

  // The run reads a file: hand it the bytes through an anonymous memory file.
  int fd = memfd_create("page", 0);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto extractor = MakeRef<quenlaris::CExtractLinks>();
  auto recorder = MakeRef<Recorder>();
  extractor->Events()->Connect(recorder);
  extractor->SetPageCodePage(utf8 ? 65001 : 1252);
  extractor->Extract(std::u16string(path.begin(), path.end()),
                     u"http://example.test/dir/page.html", Variant(types),
                     -1, 0, -1, 2, 1, u"example.test", u"example.test", -1,
                     -1, 0);
  // The run starts from the deferred start queue's tick, as a host sees it;
  // the tick is called at once rather than after the timer's millisecond.
  bool escaped = false;
  quenlaris::MStartAsync::SetStartFailureHandler(
      [&](const quenlaris::platform::RuntimeError&) { escaped = true; });
  quenlaris::MStartAsync::StartAsyncTimerProc(
      nullptr, 0, static_cast<uint32_t>(quenlaris::MStartAsync::nTimerID()),
      0);
  if (escaped) Fail("a failure escaped the run", data, size);
  close(fd);

  const auto& events = recorder->events;
  if (events.empty()) Fail("the run raised nothing", data, size);
  const std::u16string& last = events.back().name;
  if (last != u"Done" && last != u"Error") {
    Fail("the run did not end with Done or Error", data, size);
  }
  std::string_view file(reinterpret_cast<const char*>(data), size);
  // Values are found in the page as prepared for scanning: comments and
  // scripts blanked, every other byte where it was in the file.
  std::string page(file);
  namespace M = quenlaris::MExtractLinks;
  M::BlankOutBlocks(page, "<!--", "-->", 0);
  M::BlankOutBlocks(page, "<script ", "</script>", 1);
  M::BlankOutBlocks(page, "<script>", "</script>", 1);
  std::vector<int32_t> line_at(size + 1, 1);  // line of each 0-based offset
  for (size_t p = 1; p <= size; ++p) {
    line_at[p] = line_at[p - 1] + (file[p - 1] == '\n' ? 1 : 0);
  }
  bool first_link = true;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.name == u"Done" && i + 1 != events.size()) {
      Fail("Done was not the last event", data, size);
    }
    if (event.name != u"AddLinkToQueue") continue;
    int32_t start = event.args[4].ToLong();
    int32_t end = event.args[5].ToLong();
    if (start < 1 || end < start || static_cast<size_t>(end) > size) {
      Fail("link positions outside the page", data, size);
    }
    std::string_view found =
        std::string_view(page).substr(start - 1, end - start + 1);
    bool refresh = first_link && EqualsIgnoringAsciiCase(found, "REFRESH");
    first_link = false;
    if (!refresh && quenlaris::platform::DecodeBytes(
                        found, utf8 ? 65001 : 1252) != event.args[6].string()) {
      Fail("positions do not hold the value as found", data, size);
    }
    if (event.args[3].ToLong() != line_at[start - 1]) {
      Fail("the line is not the value's line in the file", data, size);
    }
  }
  return 0;
}
