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

namespace {

using quenlaris::platform::Collection;
using quenlaris::platform::InvokeKind;
using quenlaris::platform::MakeRef;
using quenlaris::platform::MessageLoop;
using quenlaris::platform::Object;
using quenlaris::platform::Ref;
using quenlaris::platform::Variant;

// A link type the run can only read through its properties.
class HostLinkType : public Object {
 public:
  HostLinkType(std::u16string tag, std::u16string attribute)
      : tag_(std::move(tag)), attribute_(std::move(attribute)) {}
  std::u16string_view ClassName() const override { return u"HostLinkType"; }
  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    std::u16string* field = name == u"sTag"         ? &tag_
                            : name == u"sAttribute" ? &attribute_
                                                    : nullptr;
    if (field == nullptr) return Object::Invoke(name, kind, args);
    if (kind == InvokeKind::kPropertyPut) {
      *field = args[0].ToString();
      return {};
    }
    return Variant(*field);
  }

 private:
  std::u16string tag_;
  std::u16string attribute_;
};

// Every event with its arguments, as text.
class Recorder : public Object {
 public:
  std::u16string_view ClassName() const override { return u"Recorder"; }
  Variant Invoke(std::u16string_view name, InvokeKind,
                 std::span<Variant> args) override {
    std::u16string line(name);
    for (const Variant& arg : args) {
      line += u'\t';
      if (arg.IsString()) {
        line += arg.string();
      } else if (!arg.IsObject()) {
        for (char c : std::to_string(arg.ToLong())) line += char16_t(c);
      }
    }
    events.push_back(std::move(line));
    if (name == u"AddLinkToQueue" && on_link) on_link(events.size());
    return {};
  }
  std::vector<std::u16string> events;
  std::function<void(size_t)> on_link;
};

struct Pair {
  const char16_t* tag;
  const char16_t* attribute;
};
constexpr Pair kPairs[] = {
    {u"a", u"href"},     {u"img", u"src"},      {u"area", u"href"},
    {u"iframe", u"src"}, {u"frame", u"src"},    {u"link", u"href"},
    {u"A", u"HREF"},     {u"a", u"title"},      {u"", u"href"},
    {u"a b", u"href"},   {u"abbr", u"href"},    {u"script", u"src"},
    {u"base", u"href"},  {u"meta", u"content"}, {u"img", u"srcset"},
    {u"link", u"rel"}};
constexpr const char16_t* kTexts[] = {u"a", u"img", u"A",    u"area",
                                      u"",  u"src", u"href", u"title"};

struct Change {
  size_t after;  // the link event after which it happens
  uint8_t kind;  // 0 tag, 1 attribute, 2 remove, 3 add, 4 same value
  int32_t item;
  const char16_t* text;
  bool on_yield;  // on the run's next yield rather than from the sink
};

Variant NewType(const Pair& pair, bool host) {
  if (host) return Variant(MakeRef<HostLinkType>(pair.tag, pair.attribute));
  auto type = MakeRef<quenlaris::LinkTypes>();
  type->set_sTag(pair.tag);
  type->set_sAttribute(pair.attribute);
  return Variant(type);
}

void Apply(Collection& types, const Change& change, bool host) {
  if (change.item > types.Count()) return;
  if (change.kind == 2) {
    types.Remove(change.item);
    return;
  }
  if (change.kind == 3) {
    types.Add(NewType({change.text, u"src"}, host));
    return;
  }
  Ref<Object> item = types.Item(change.item).ToObject();
  const char16_t* property = change.kind == 1 ? u"sAttribute" : u"sTag";
  Variant value =
      change.kind == 4 ? item->GetProperty(property) : Variant(change.text);
  item->PutProperty(property, value);
}

std::vector<std::u16string> Run(const std::u16string& path,
                                const std::vector<Pair>& pairs,
                                const std::vector<Change>& changes, bool utf8,
                                bool host) {
  auto types = MakeRef<Collection>();
  for (const Pair& pair : pairs) types->Add(NewType(pair, host));
  auto recorder = MakeRef<Recorder>();
  recorder->on_link = [&](size_t) {
    const size_t links = static_cast<size_t>(std::count_if(
        recorder->events.begin(), recorder->events.end(),
        [](const std::u16string& e) { return e.starts_with(u"AddLink"); }));
    for (const Change& change : changes) {
      if (change.after != links) continue;
      if (change.on_yield) {
        MessageLoop::Current().Post(
            [types, change, host] { Apply(*types, change, host); });
      } else {
        Apply(*types, change, host);
      }
    }
  };
  auto extractor = MakeRef<quenlaris::CExtractLinks>();
  extractor->Events()->Connect(recorder);
  extractor->SetPageCodePage(utf8 ? 65001 : 1252);
  extractor->Extract(path, u"http://example.test/dir/page.html", Variant(types),
                     -1, 0, -1, 2, 1, u"example.test", u"example.test", -1, -1,
                     0);
  MessageLoop::Current().RunUntilIdle();
  recorder->on_link = nullptr;
  return recorder->events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  const bool utf8 = (data[0] & 0x80) != 0;
  std::vector<Pair> pairs;
  const auto picks = static_cast<unsigned>(data[1] | (data[2] << 8));
  for (unsigned bit = 0; bit < 16 && pairs.size() < 8; ++bit) {
    if ((picks >> bit) & 1) pairs.push_back(kPairs[bit]);
  }
  if ((data[0] & 1) != 0 && !pairs.empty()) pairs.push_back(pairs.front());
  std::vector<Change> changes;
  for (size_t c = 0; c < 2; ++c) {
    const uint8_t* d = data + 3 + 4 * c;
    if ((d[0] & 0x80) != 0) continue;  // no change
    changes.push_back({static_cast<size_t>(d[0] % 8) + 1,
                       static_cast<uint8_t>(d[1] % 5), 1 + (d[2] % 4),
                       kTexts[d[3] % std::size(kTexts)], (d[1] & 0x80) != 0});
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
