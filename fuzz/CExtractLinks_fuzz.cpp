// Fuzz target for the whole extraction run on arbitrary page bytes: every
// run ends with exactly one Done or run-ending Error, and every link's
// positions lie inside the page, hold the value as found (in the page with
// comments and scripts blanked), and carry the value's line in the file.
//
// The page is the input with generated pieces expanded (see ExpandPage), so
// that short inputs reach shapes random bytes seldom form: long runs of line
// feeds at any alignment, scripts that write script tags, and quotes inside
// or after attribute values.
//
// With bits 1 and 2 of the first byte set, the run also reports resources
// and srcset candidates: those values hold at their positions in the page as
// blanked with script start tags kept, and CSS of a style element in the
// file as read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/EventSource.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/startup/MStartAsync.h>
#include "FuzzText.h"
#include "linkextract/PageScan.h"
#include "testing/TestObjects.h"

namespace {

using quenlaris::platform::Collection;
using quenlaris::platform::MakeRef;
using quenlaris::platform::Object;
using quenlaris::platform::Ref;
using quenlaris::platform::Variant;

using quenlaris::testing::RecordingSink;

Ref<Collection> LinkTypesFixture(bool with_srcset = false) {
  auto types = MakeRef<Collection>();
  const char16_t* pairs[][2] = {{u"a", u"href"},       {u"area", u"href"},
                                {u"frame", u"src"},    {u"iframe", u"src"},
                                {u"img", u"src"},      {u"link", u"href"},
                                {u"source", u"srcset"}};
  for (auto& pair : pairs) {
    if (!with_srcset && pair[1] == std::u16string_view(u"srcset")) continue;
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

// Line-feed run lengths around the line index's 256-byte blocks and the
// word counter's rounds.
constexpr size_t kRuns[] = {1,    255,  256,  257,  511,  512,  513,   2040,
                            2041, 2048, 4095, 4096, 4097, 8191, 20000, 70000};

// Pieces that make scripts and quotes meet in every order.
const char* const kPieces[] = {
    "<script>document.write('<script src=\"j.js\"><\\/script>');</script>",
    "<script ",
    "<SCRIPT>",
    "</script>",
    "</SCRIPT>",
    "<\\/script>",
    "<script\t",
    "<a data-lid='Entertainment\"' href=\"/dq-in-sq.htm\">",
    "<img alt=\"5\" screen\" src=\"tv.png\">",
    "='",
    "=\"",
    "= '",
    " = \"",
    "'",
    "\"",
    ">",
    "<a href=",
    "<a href='open.htm>",
    "<!--",
    "-->"};

constexpr size_t kMaxPage = 4 << 20;

// The input with each three bytes 0x01 K A replaced by a generated piece
// (kinds by K % 4): 0, a run of kRuns[(K / 4) % 16] line feeds after A % 64
// bytes of padding, then a link (with A & 64 the run is inside a comment,
// with A & 128 every line feed is a CR LF); 1, kPieces[A % count]; 2, a
// script writing a script tag followed by another script and a link; 3, a
// double quote in a single-quoted value or a stray double quote after a
// value, followed by a link. Other bytes are copied; the page stops growing
// pieces at kMaxPage.
std::string ExpandPage(std::string_view input) {
  std::string page;
  page.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\x01' || i + 2 >= input.size() || page.size() > kMaxPage) {
      page += input[i];
      continue;
    }
    const auto k = static_cast<unsigned char>(input[i + 1]);
    const auto a = static_cast<unsigned char>(input[i + 2]);
    i += 2;
    switch (k % 4) {
      case 0: {
        page.append(a % 64, 'x');
        if ((a & 64) != 0) page += "<!--";
        const size_t run = kRuns[(k / 4) % std::size(kRuns)];
        for (size_t n = 0; n < run; ++n) page += (a & 128) != 0 ? "\r\n" : "\n";
        if ((a & 64) != 0) page += "-->";
        page += "<a href=\"after-run.htm\">";
        break;
      }
      case 1:
        page += kPieces[a % std::size(kPieces)];
        break;
      case 2:
        page += kPieces[0];
        page += (a & 1) != 0 ? "<script type=\"x\">var v;</script>"
                             : "<SCRIPT>var v;</SCRIPT>";
        page += "<a href=\"/after-scripts\">";
        break;
      default:
        page += (a & 1) != 0 ? kPieces[7] : kPieces[8];
        page += "<a href=\"/after-quotes\">";
        break;
    }
  }
  return page;
}

bool IsScriptStart(std::string_view page, size_t at) {
  return at + 8 <= page.size() &&
         EqualsIgnoringAsciiCase(page.substr(at, 7), "<SCRIPT") &&
         (page[at + 7] == ' ' || page[at + 7] == '>');
}

// Comments blanked step by step: from each "<!--" through the first "-->"
// behind it (or to the end of the page), the next search starting behind the
// block.
void BlankComments(std::string& page) {
  size_t at = page.find("<!--");
  while (at != std::string::npos) {
    const size_t end = page.find("-->", at + 4);
    const size_t stop = end == std::string::npos ? page.size() : end + 3;
    for (size_t b = at; b < stop; ++b) page[b] = ' ';
    at = page.find("<!--", stop);
  }
}

// Script blocks blanked byte by byte in one pass: a block starts at
// "<script " or "<script>" and ends with the first "</script>" behind its
// start marker, or at the end of the page.
void BlankScripts(std::string& page) {
  size_t i = 0;
  while (i < page.size()) {
    if (!IsScriptStart(page, i)) {
      ++i;
      continue;
    }
    size_t stop = page.size();
    for (size_t e = i + 8; e + 9 <= page.size(); ++e) {
      if (page[e] == '<' &&
          EqualsIgnoringAsciiCase(std::string_view(page).substr(e, 9),
                                  "</SCRIPT>")) {
        stop = e + 9;
        break;
      }
    }
    for (size_t b = i; b < stop; ++b) page[b] = ' ';
    i = stop;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenlaris::fuzz::Fail;
  static Ref<Collection> types = LinkTypesFixture();
  static Ref<Collection> srcset_types = LinkTypesFixture(true);
  const bool utf8 = size > 0 && (data[0] & 1) != 0;
  const bool resources = size > 0 && (data[0] & 6) == 6;
  const std::string file =
      ExpandPage(std::string_view(reinterpret_cast<const char*>(data), size));

  // The run reads a file: hand it the bytes through an anonymous memory file.
  int fd = memfd_create("page", 0);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < file.size()) {
    ssize_t n = write(fd, file.data() + written, file.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto extractor = MakeRef<quenlaris::CExtractLinks>();
  auto recorder = MakeRef<RecordingSink>();
  extractor->Events()->Connect(recorder);
  extractor->SetPageCodePage(utf8 ? 65001 : 1252);
  extractor->SetResources(resources);
  extractor->Extract(std::u16string(path.begin(), path.end()),
                     u"http://example.test/dir/page.html",
                     Variant(resources ? srcset_types : types), -1, 0, -1, 2, 1,
                     u"example.test", u"example.test", -1, -1, 0);
  // The run starts from the deferred start queue's tick, as a host sees it;
  // the tick is called at once rather than after the timer's millisecond.
  bool escaped = false;
  quenlaris::MStartAsync::SetStartFailureHandler(
      [&](const quenlaris::platform::RuntimeError&) { escaped = true; });
  quenlaris::MStartAsync::StartAsyncTimerProc(
      nullptr, 0, static_cast<uint32_t>(quenlaris::MStartAsync::nTimerID()), 0);
  if (escaped) Fail("a failure escaped the run", data, size);
  close(fd);

  const auto& events = recorder->calls;
  if (events.empty()) Fail("the run raised nothing", data, size);
  const std::u16string& last = events.back().name;
  if (last != u"Done" && last != u"Error") {
    Fail("the run did not end with Done or Error", data, size);
  }
  // Values are found in the page as prepared for scanning: comments and
  // scripts blanked, every other byte where it was in the file.
  std::string page(file);
  if (resources) {
    quenlaris::detail::HiddenLineFeeds hidden(page.size());
    quenlaris::detail::BlankOutBlocks(page, "<!--", "-->", false, hidden);
    quenlaris::detail::BlankOutScriptTexts(page, hidden);
  } else {
    BlankComments(page);
    BlankScripts(page);
  }
  std::vector<int32_t> line_at(file.size() + 1, 1);  // line of each offset
  for (size_t p = 1; p <= file.size(); ++p) {
    line_at[p] = line_at[p - 1] + (file[p - 1] == '\n' ? 1 : 0);
  }
  bool first_link = true;
  for (size_t i = 0; i < events.size(); ++i) {
    const RecordingSink::Call& event = events[i];
    if (event.name == u"Done" && i + 1 != events.size()) {
      Fail("Done was not the last event", data, size);
    }
    if (event.name != u"AddLinkToQueue") continue;
    // The kind (after url, rel and note) comes exactly with resources.
    if (event.args.size() != (resources ? 11u : 7u)) {
      Fail("the kind argument comes exactly with resources", data, size);
    }
    // CSS of a style element is read in the file as read.
    const bool css = resources && event.args[10].IsString() &&
                     event.args[10].string() == u"css";
    int32_t start = event.args[4].ToLong();
    int32_t end = event.args[5].ToLong();
    if (start < 1 || end < start || static_cast<size_t>(end) > file.size()) {
      Fail("link positions outside the page", data, size);
    }
    std::string_view found = std::string_view(css ? file : page)
                                 .substr(static_cast<size_t>(start - 1),
                                         static_cast<size_t>(end - start + 1));
    bool refresh = first_link && EqualsIgnoringAsciiCase(found, "REFRESH");
    first_link = false;
    if (!refresh && quenlaris::platform::DecodeBytes(
                        found, utf8 ? 65001 : 1252) != event.args[6].string()) {
      Fail("positions do not hold the value as found", data, size);
    }
    if (event.args[3].ToLong() != line_at[static_cast<size_t>(start - 1)]) {
      Fail("the line is not the value's line in the file", data, size);
    }
  }
  return 0;
}
