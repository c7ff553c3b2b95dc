// Fuzz target: a run that scans the page once for all its link types raises
// exactly the events of a run that searches the page for each pair in turn,
// also when the host changes its link types while the run goes on.
//
// Input: byte 0 picks up to eight pairs (bits of byte 1 .. 2), bytes 3 .. 10
// describe up to two changes, the rest is the page. The searching run gets
// its link types as host objects the run cannot look into beforehand; the
// scanning run gets the same pairs as LinkTypes records.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include "FuzzText.h"
#include "testing/HostLinkType.h"
#include "testing/TestObjects.h"

namespace {

using quenlaris::platform::Collection;
using quenlaris::platform::MakeRef;
using quenlaris::platform::MessageLoop;
using quenlaris::platform::Ref;
using quenlaris::platform::Variant;

using quenlaris::testing::LinkPair;
using quenlaris::testing::LinkTypeChange;
using quenlaris::testing::RecordingSink;

const LinkPair kPairs[] = {
    {u"a", u"href"},     {u"img", u"src"},      {u"area", u"href"},
    {u"iframe", u"src"}, {u"frame", u"src"},    {u"link", u"href"},
    {u"A", u"HREF"},     {u"a", u"title"},      {u"", u"href"},
    {u"a b", u"href"},   {u"abbr", u"href"},    {u"script", u"src"},
    {u"base", u"href"},  {u"meta", u"content"}, {u"img", u"srcset"},
    {u"link", u"rel"}};
constexpr const char16_t* kTexts[] = {u"a", u"img", u"A",    u"area",
                                      u"",  u"src", u"href", u"title"};

// Every event with its arguments, as text: strings as they are, objects as
// nothing, other values as whole numbers.
std::vector<std::u16string> EventLines(const RecordingSink& sink) {
  std::vector<std::u16string> lines;
  for (const RecordingSink::Call& call : sink.calls) {
    std::u16string line = call.name;
    for (const Variant& arg : call.args) {
      line += u'\t';
      if (arg.IsString()) {
        line += arg.string();
      } else if (!arg.IsObject()) {
        for (char c : std::to_string(arg.ToLong())) line += char16_t(c);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::u16string> Run(const std::u16string& path,
                                const std::vector<LinkPair>& pairs,
                                const std::vector<LinkTypeChange>& changes,
                                bool utf8, bool host) {
  Ref<Collection> types = quenlaris::testing::LinkTypesOf(pairs, host);
  auto sink = MakeRef<RecordingSink>();
  sink->reaction = quenlaris::testing::ChangingLinkTypes(types, changes, host);
  auto extractor = MakeRef<quenlaris::CExtractLinks>();
  extractor->Events()->Connect(sink);
  extractor->SetPageCodePage(utf8 ? 65001 : 1252);
  extractor->Extract(path, u"http://example.test/dir/page.html", Variant(types),
                     -1, 0, -1, 2, 1, u"example.test", u"example.test", -1, -1,
                     0);
  MessageLoop::Current().RunUntilIdle();
  return EventLines(*sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  const bool utf8 = (data[0] & 0x80) != 0;
  std::vector<LinkPair> pairs;
  const auto picks = static_cast<unsigned>(data[1] | (data[2] << 8));
  for (unsigned bit = 0; bit < 16 && pairs.size() < 8; ++bit) {
    if ((picks >> bit) & 1) pairs.push_back(kPairs[bit]);
  }
  if ((data[0] & 1) != 0 && !pairs.empty()) pairs.push_back(pairs.front());
  std::vector<LinkTypeChange> changes;
  for (size_t c = 0; c < 2; ++c) {
    const uint8_t* d = data + 3 + 4 * c;
    if ((d[0] & 0x80) != 0) continue;  // no change
    changes.push_back(
        {d[0] % 8 + 1, static_cast<LinkTypeChange::Kind>(d[1] % 5),
         1 + (d[2] % 4), kTexts[d[3] % std::size(kTexts)], (d[1] & 0x80) != 0});
  }
  const std::string_view page(reinterpret_cast<const char*>(data) + 11,
                              size - 11);

  // The run reads a file: hand it the bytes through an anonymous memory file.
  int fd = memfd_create("page", 0);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < page.size()) {
    ssize_t n = write(fd, page.data() + written, page.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const std::u16string path(name.begin(), name.end());
  const auto scanned = Run(path, pairs, changes, utf8, false);
  const auto searched = Run(path, pairs, changes, utf8, true);
  close(fd);
  if (scanned != searched) {
    quenlaris::fuzz::Fail("one scan and the searches raised other events", data,
                          size);
  }
  return 0;
}
