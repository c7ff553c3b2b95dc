// Fuzz target for the C interface: option values (in and out of range) and
// page bytes from the input. Every call returns one of its statuses with a
// message when it fails; a page gives the same links as a result and
// through the callback; every string handed out ends in a NUL; a link's
// positions lie in the page.
//
// With bit 58 set, the lookup options come from bytes 7 to 11 and the
// servers from the URL, for names that need no query (literals, the empty
// name, an unaskable one): the options are refused with a message, or each
// name gets its own result and nothing is sent.
//
// Input: 12 bytes of options, then the link types as "tag:attr" lines up to
// a NUL, then the page URL up to a NUL, then the page.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzText.h"
#include "quenlaris/quenlaris.h"

namespace {

using quenlaris::fuzz::Fail;

std::string_view Take(std::string_view& rest) {
  const size_t cut = rest.find('\0');
  const std::string_view piece = rest.substr(0, cut);
  rest =
      cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return piece;
}

bool Terminated(const quenlaris_string& s) {
  return s.data != nullptr && s.data[s.size] == '\0';
}

void FuzzLookupOptions(const uint8_t* data, size_t size,
                       const std::string& servers) {
  quenlaris_lookup_options options;
  quenlaris_lookup_options_init(&options);
  options.concurrency = static_cast<int16_t>(data[7] | data[8] << 8);
  options.timeout_ms = static_cast<int16_t>(data[9] | data[10] << 8);
  options.tries = static_cast<int8_t>(data[11]);
  options.servers = servers.c_str();
  const std::string unaskable(300, 'a');
  const char* names[] = {"10.0.0.1", "", unaskable.c_str(), "192.0.2.1"};
  quenlaris_lookup_result results[4];
  const quenlaris_status status =
      quenlaris_lookup_many(names, 4, &options, results);
  if (status == QUENLARIS_INVALID_ARGUMENT) {
    if (*quenlaris_last_error() == '\0') {
      Fail("refused lookup options give a message", data, size);
    }
    return;
  }
  if (status != QUENLARIS_OK ||
      std::strcmp(results[0].address, "10.0.0.1") != 0 ||
      results[1].error_number != -21001 || results[2].error_number != 11001 ||
      std::strcmp(results[3].address, "192.0.2.1") != 0) {
    Fail("each name gets its own result", data, size);
  }
}

struct Seen {
  size_t links = 0;
  bool bad = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const auto bit = [&](size_t n) {
    return ((data[n / 8] >> (n % 8)) & 1) != 0;
  };
  quenlaris_options options;
  quenlaris_options_init(&options);
  options.ignore_domain_prefix = bit(0);
  options.spider_ext_domains = bit(1);
  options.limit_depth = bit(2);
  options.strip_bookmarks = bit(3);
  options.strip_args = bit(4);
  options.include_ftp = bit(5);
  options.explain = bit(6);
  options.normalize = false;  // loads the URL library: slow, and its own
  options.unique = bit(8);
  options.document_order = bit(9);
  options.rel = bit(10);
  options.skip_nofollow = bit(11);
  options.resources = bit(12);
  options.site_rule = static_cast<int8_t>(data[2]) % 4;  // 3 and below 0 bad
  options.charset = static_cast<int8_t>(data[3]) % 4;
  options.depth = static_cast<int8_t>(data[4]);
  options.ext_depth = static_cast<int8_t>(data[5]);
  const std::string domain(reinterpret_cast<const char*>(data + 6),
                           data[6] % 3 == 0 ? 0 : 3);
  if (bit(56)) options.domain = domain.c_str();
  if (bit(57)) options.initial_domain = domain.c_str();

  std::string_view rest(reinterpret_cast<const char*>(data + 12), size - 12);
  std::vector<std::string> names;
  for (std::string_view lines = Take(rest); !lines.empty();) {
    const size_t end = lines.find('\n');
    names.emplace_back(lines.substr(0, end));
    lines = end == std::string_view::npos ? std::string_view()
                                          : lines.substr(end + 1);
  }
  std::vector<std::string> tags;
  std::vector<std::string> attributes;
  tags.reserve(names.size());
  attributes.reserve(names.size());
  std::vector<quenlaris_link_type> types;
  for (const std::string& name : names) {
    const size_t colon = name.find(':');
    tags.push_back(name.substr(0, colon));
    attributes.push_back(colon == std::string::npos ? ""
                                                    : name.substr(colon + 1));
    types.push_back({tags.back().c_str(), attributes.back().c_str()});
  }
  if (!types.empty()) {
    options.link_types = types.data();
    options.link_type_count = types.size();
  }
  const std::string url(Take(rest));
  const std::string_view page_bytes = rest;
  if (bit(58)) FuzzLookupOptions(data, size, url);

  quenlaris_extractor* extractor = nullptr;
  const quenlaris_status made = quenlaris_extractor_new(&options, &extractor);
  if (made != QUENLARIS_OK) {
    if (made != QUENLARIS_INVALID_ARGUMENT || extractor != nullptr ||
        *quenlaris_last_error() == '\0') {
      Fail("a refused extractor gives INVALID_ARGUMENT and a message", data,
           size);
    }
    return 0;
  }
  quenlaris_page page{};
  page.bytes = page_bytes.data();
  page.size = page_bytes.size();
  page.url = url.data();
  page.url_size = url.size();

  quenlaris_result* result = nullptr;
  const quenlaris_status status = quenlaris_extract(extractor, &page, &result);
  if (status != QUENLARIS_OK && status != QUENLARIS_PAGE_ERROR) {
    if (status != QUENLARIS_INVALID_ARGUMENT || result != nullptr ||
        *quenlaris_last_error() == '\0') {
      Fail("a refused page gives INVALID_ARGUMENT and a message", data, size);
    }
    quenlaris_extractor_free(extractor);
    return 0;
  }
  if (result == nullptr) Fail("a page run gives a result", data, size);
  size_t count = 0;
  const quenlaris_link* links = quenlaris_result_links(result, &count);
  const quenlaris_outcome* outcome = quenlaris_result_outcome(result);
  if (outcome->done != (status == QUENLARIS_OK) && outcome->error_count == 0) {
    Fail("a page is OK exactly when it is done without an error", data, size);
  }
  // A gzip page is inflated: its positions count in the inflated page.
  const bool gzip = page_bytes.size() >= 2 &&
                    static_cast<unsigned char>(page_bytes[0]) == 0x1f &&
                    static_cast<unsigned char>(page_bytes[1]) == 0x8b;
  for (size_t i = 0; i < count; ++i) {
    const quenlaris_link& l = links[i];
    for (const quenlaris_string* s :
         {&l.url, &l.original, &l.normalized, &l.rel, &l.kind, &l.reason,
          &l.note, &l.rule}) {
      if (!Terminated(*s)) Fail("strings end in a NUL", data, size);
    }
    if (!gzip && l.start != 0 &&
        (l.start < 1 || l.end < l.start - 1 ||
         static_cast<size_t>(l.end) > page_bytes.size())) {
      Fail("positions lie in the page", data, size);
    }
  }
  Seen seen;
  quenlaris_outcome again{};
  const quenlaris_status each = quenlaris_extract_each(
      extractor, &page,
      [](void* context, const quenlaris_link* link) {
        auto& s = *static_cast<Seen*>(context);
        ++s.links;
        if (!Terminated(link->url) || !Terminated(link->original)) s.bad = true;
      },
      &seen, &again);
  if (each != status || seen.bad || seen.links != count ||
      again.error_number != outcome->error_number) {
    Fail("the callback sees what the result holds", data, size);
  }
  quenlaris_result_free(result);
  if (quenlaris_extractor_free(extractor) != QUENLARIS_OK) {
    Fail("an extractor is freed on its thread", data, size);
  }
  return 0;
}
