// A sample C++ host: extracts the links of one saved page in-process, the
// way a crawler uses the component, then looks up one host name. Everything
// runs on the main thread and its message loop.
//
//   quenlaris_example_host PAGE URL [NAME]
#include <cstdio>
#include <string>

#include <quenlaris/dns/CAsyncDnsClient.h>
#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>
#include <quenlaris/urltext/MExtractLinks.h>

namespace {

using quenlaris::platform::EqualsIgnoreAsciiCase;
using quenlaris::platform::InvokeKind;
using quenlaris::platform::Utf16ToUtf8;
using quenlaris::platform::Variant;

// The host's event sink: the component calls its members by event name.
class CrawlerSink : public quenlaris::platform::Object {
 public:
  std::u16string_view ClassName() const override { return u"CrawlerSink"; }

  Variant Invoke(std::u16string_view name, InvokeKind kind,
                 std::span<Variant> args) override {
    if (EqualsIgnoreAsciiCase(name, u"AddLinkToQueue")) {
      // sURL, nDepth, sParentURL, nLinkLine, nStartPos, nEndPos, sOrigValue
      std::printf("queue %s at depth %d (line %d)\n",
                  Utf16ToUtf8(args[0].ToString()).c_str(), args[1].ToLong(),
                  args[3].ToLong());
    } else if (EqualsIgnoreAsciiCase(name, u"Done")) {
      std::printf("done (%s line ends)\n",
                  args[1].ToBoolean() != 0 ? "Unix" : "Windows");
      ok = true;
    } else if (EqualsIgnoreAsciiCase(name, u"Error")) {
      std::printf("error %d at step %d\n", args[0].ToLong(), args[1].ToLong());
    } else if (EqualsIgnoreAsciiCase(name, u"Finished")) {
      std::printf("address %s\n", Utf16ToUtf8(args[0].ToString()).c_str());
    } else if (EqualsIgnoreAsciiCase(name, u"DnsError")) {
      std::printf("lookup failed: %d %s\n", args[0].ToLong(),
                  Utf16ToUtf8(args[1].ToString()).c_str());
      ok = false;
    } else {
      return Object::Invoke(name, kind, args);
    }
    return {};
  }

  bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlaris;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PAGE URL [NAME]\n", argv[0]);
    return 2;
  }
  const std::u16string page = platform::Utf8ToUtf16(argv[1]);
  const std::u16string url = platform::Utf8ToUtf16(argv[2]);
  const std::u16string domain = MExtractLinks::GetHost(url, false);

  // The tag/attribute pairs that carry links, in the order they are scanned.
  auto link_types = platform::MakeRef<platform::Collection>();
  for (auto [tag, attribute] : {std::pair{u"a", u"href"}, {u"img", u"src"}}) {
    auto link_type = platform::MakeRef<LinkTypes>();
    link_type->set_sTag(tag);
    link_type->set_sAttribute(attribute);
    link_types->Add(Variant(link_type));
  }

  auto sink = platform::MakeRef<CrawlerSink>();
  auto extractor = platform::MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  extractor->SetPageCodePage(65001);
  // Returns at once; the run happens on the next tick of this thread's loop.
  extractor->Extract(page, url, Variant(link_types),
                     /*bStripBookmarks=*/platform::kTrue,
                     /*bStripArgs=*/platform::kFalse,
                     /*bIncludeFtp=*/platform::kFalse, /*nCurrentDepth=*/1,
                     /*nExtDomainDepth=*/0, domain, domain,
                     /*bIgnoreDomainPrefix=*/platform::kTrue,
                     /*bSpiderExtDomains=*/platform::kFalse,
                     /*bLimitDepth=*/platform::kFalse);
  platform::MessageLoop::Current().RunUntilIdle();

  if (argc == 4) {
    auto dns = platform::MakeRef<CAsyncDnsClient>();
    dns->Events()->Connect(sink);
    dns->StartLookup(platform::Utf8ToUtf16(argv[3]));
    platform::MessageLoop::Current().RunUntilIdle();
  }
  return sink->ok ? 0 : 1;
}
