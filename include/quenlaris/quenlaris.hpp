// quenlaris.hpp: a thin C++ layer over the C interface (quenlaris.h):
// std::string_view in, a std::vector<Link> or a callback out, handles that
// free themselves, failures as quenlaris::Error. Header-only; link
// libquenlaris.so.
//
//   quenlaris::Extractor extractor;                     // the defaults
//   for (const quenlaris::Link& link :
//        extractor.ExtractFile("site/a.html", "http://example.test/a.html"))
//     std::cout << link.url << '\n';
#ifndef QUENLARIS_QUENLARIS_HPP
#define QUENLARIS_QUENLARIS_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlaris/quenlaris.h"

namespace quenlaris {

// A failure of the library: its status and message; for a page's own
// error, the page's outcome too.
class Error : public std::runtime_error {
 public:
  Error(quenlaris_status status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  [[nodiscard]] quenlaris_status status() const noexcept { return status_; }

 private:
  quenlaris_status status_;
};

namespace detail {
inline void Check(quenlaris_status status) {
  if (status != QUENLARIS_OK) throw Error(status, quenlaris_last_error());
}
inline std::string_view View(const quenlaris_string& s) {
  return {s.data, s.size};
}
}  // namespace detail

struct LinkType {
  std::string tag;
  std::string attribute;
};

// The options of an extractor; the defaults are those of the command
// line's extract.
struct Options {
  std::vector<LinkType> link_types;  // empty: the default set
  int32_t depth = 1;
  int32_t ext_depth = 0;
  std::optional<std::string> domain;  // none: each page's host
  std::optional<std::string> initial_domain;
  bool ignore_domain_prefix = false;
  bool spider_ext_domains = false;
  bool limit_depth = false;
  bool strip_bookmarks = false;
  bool strip_args = false;
  bool include_ftp = false;
  bool explain = false;
  bool normalize = false;
  bool unique = false;
  bool document_order = false;
  bool rel = false;
  bool skip_nofollow = false;
  bool resources = false;
  quenlaris_site_rule site_rule = QUENLARIS_SITE_HOST;
  quenlaris_charset charset = QUENLARIS_CHARSET_UTF8;
};

// A link with its own strings (see quenlaris_link).
struct Link {
  bool queued = true;  // false: rejected (explain)
  std::string url;
  std::string original;
  int32_t depth = 0;
  int32_t line = 0;
  int32_t start = 0;
  int32_t end = 0;
  std::string normalized;
  std::string rel;
  std::string kind;
  std::string reason;
  std::string note;
  std::string rule;

  static Link From(const quenlaris_link& l) {
    using detail::View;
    return {l.event == QUENLARIS_LINK_QUEUED,
            std::string(View(l.url)),
            std::string(View(l.original)),
            l.depth,
            l.line,
            l.start,
            l.end,
            std::string(View(l.normalized)),
            std::string(View(l.rel)),
            std::string(View(l.kind)),
            std::string(View(l.reason)),
            std::string(View(l.note)),
            std::string(View(l.rule))};
  }
};

// A page whose run reported an error: its number, the step that failed,
// and the links found before it, which are not lost.
class PageError : public Error {
 public:
  PageError(const std::string& message, int32_t number, int32_t step,
            std::vector<Link> links)
      : Error(QUENLARIS_PAGE_ERROR, message),
        number_(number),
        step_(step),
        links_(std::move(links)) {}
  [[nodiscard]] int32_t number() const noexcept { return number_; }
  [[nodiscard]] int32_t step() const noexcept { return step_; }
  [[nodiscard]] const std::vector<Link>& links() const noexcept {
    return links_;
  }

 private:
  int32_t number_;
  int32_t step_;
  std::vector<Link> links_;
};

// An extractor of the calling thread (see quenlaris_extractor_new); it may
// be moved, but used only on the thread that made it.
class Extractor {
 public:
  Extractor() : Extractor(Options{}) {}
  explicit Extractor(const Options& options) {
    std::vector<quenlaris_link_type> types;
    types.reserve(options.link_types.size());
    for (const LinkType& t : options.link_types) {
      types.push_back({t.tag.c_str(), t.attribute.c_str()});
    }
    quenlaris_options o;
    quenlaris_options_init(&o);
    o.link_types = types.empty() ? nullptr : types.data();
    o.link_type_count = types.size();
    o.depth = options.depth;
    o.ext_depth = options.ext_depth;
    o.domain = options.domain ? options.domain->c_str() : nullptr;
    o.initial_domain =
        options.initial_domain ? options.initial_domain->c_str() : nullptr;
    o.ignore_domain_prefix = options.ignore_domain_prefix;
    o.spider_ext_domains = options.spider_ext_domains;
    o.limit_depth = options.limit_depth;
    o.strip_bookmarks = options.strip_bookmarks;
    o.strip_args = options.strip_args;
    o.include_ftp = options.include_ftp;
    o.explain = options.explain;
    o.normalize = options.normalize;
    o.unique = options.unique;
    o.document_order = options.document_order;
    o.rel = options.rel;
    o.skip_nofollow = options.skip_nofollow;
    o.resources = options.resources;
    o.site_rule = options.site_rule;
    o.charset = options.charset;
    detail::Check(quenlaris_extractor_new(&o, &handle_));
  }
  Extractor(Extractor&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  Extractor& operator=(Extractor&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;
  // Freed on its own thread; an extractor destroyed elsewhere is left as it
  // is rather than freed from the wrong thread.
  ~Extractor() { quenlaris_extractor_free(handle_); }

  // The links of the file at `path`, a page of `url`. Throws PageError
  // (with the links found) for a page whose run reported an error, Error
  // for any other failure.
  [[nodiscard]] std::vector<Link> ExtractFile(const std::string& path,
                                              std::string_view url) {
    quenlaris_page page = Page(url);
    page.path = path.c_str();
    return Collect(page);
  }
  // The links of the page `bytes` of `url`; `transport_charset` is the
  // charset its transport named, if any.
  [[nodiscard]] std::vector<Link> ExtractBytes(
      std::string_view bytes, std::string_view url,
      const char* transport_charset = nullptr) {
    quenlaris_page page = Page(url);
    page.bytes = bytes.data();
    page.size = bytes.size();
    page.transport_charset = transport_charset;
    return Collect(page);
  }

  // Each link of the page to `each` as it is found; the link's strings are
  // valid only during the call. A failure `each` throws ends the page's
  // reporting and is rethrown here once the run is over.
  void ExtractBytes(std::string_view bytes, std::string_view url,
                    const std::function<void(const quenlaris_link&)>& each) {
    quenlaris_page page = Page(url);
    page.bytes = bytes.data();
    page.size = bytes.size();
    Each(page, each);
  }
  void ExtractFile(const std::string& path, std::string_view url,
                   const std::function<void(const quenlaris_link&)>& each) {
    quenlaris_page page = Page(url);
    page.path = path.c_str();
    Each(page, each);
  }

  [[nodiscard]] quenlaris_extractor* handle() const noexcept { return handle_; }

 private:
  static quenlaris_page Page(std::string_view url) {
    quenlaris_page page{};
    page.url = url.data();
    page.url_size = url.size();
    return page;
  }

  std::vector<Link> Collect(const quenlaris_page& page) {
    quenlaris_result* result = nullptr;
    const quenlaris_status status = quenlaris_extract(handle_, &page, &result);
    std::vector<Link> links;
    if (result == nullptr) {
      detail::Check(status);
      return links;
    }
    size_t count = 0;
    const quenlaris_link* all = quenlaris_result_links(result, &count);
    const quenlaris_outcome outcome = *quenlaris_result_outcome(result);
    const int32_t number = outcome.error_number;
    const int32_t step = outcome.error_step;
    try {
      links.reserve(count);
      for (size_t i = 0; i < count; ++i) links.push_back(Link::From(all[i]));
    } catch (...) {
      quenlaris_result_free(result);
      throw;
    }
    quenlaris_result_free(result);
    if (status == QUENLARIS_PAGE_ERROR) {
      throw PageError(quenlaris_last_error(), number, step, std::move(links));
    }
    detail::Check(status);
    return links;
  }

  struct EachState {
    const std::function<void(const quenlaris_link&)>* each;
    std::exception_ptr failure;
  };
  static void Trampoline(void* context, const quenlaris_link* link) {
    auto& state = *static_cast<EachState*>(context);
    if (state.failure) return;
    // Nothing may unwind through the library's C frames.
    try {
      (*state.each)(*link);
    } catch (...) {
      state.failure = std::current_exception();
    }
  }
  void Each(const quenlaris_page& page,
            const std::function<void(const quenlaris_link&)>& each) {
    EachState state{&each, nullptr};
    const quenlaris_status status =
        quenlaris_extract_each(handle_, &page, &Trampoline, &state, nullptr);
    if (state.failure) std::rethrow_exception(state.failure);
    detail::Check(status);
  }

  quenlaris_extractor* handle_ = nullptr;
};

// The first IPv4 address of `name` (an address literal gives itself).
// Throws Error when there is none.
[[nodiscard]] inline std::string Lookup(const std::string& name) {
  quenlaris_lookup_result result;
  detail::Check(quenlaris_lookup(name.c_str(), &result));
  return result.address;
}

// How LookupMany runs (see quenlaris_lookup_options); the defaults are
// those of the command line's lookup.
struct LookupOptions {
  int32_t concurrency = 256;
  int32_t timeout_ms = 2000;
  int32_t tries = 2;
  std::optional<std::string> servers;  // "ip[:port],..."; none: the system's
};

// One name's outcome: its first IPv4 address, or its error number and text.
struct LookupResult {
  std::string address;
  int32_t error_number = 0;
  std::string error_text;
  [[nodiscard]] bool ok() const { return !address.empty(); }
};

// Looks every name up, many at once on the calling thread; result i is for
// the i-th name. `names` is any range of what converts to std::string_view
// (std::string, const char*, ...). A name that fails is in its result; a
// bad option, or a name holding a NUL byte (which the C interface cannot
// carry), throws Error.
template <class Names>
[[nodiscard]] std::vector<LookupResult> LookupMany(
    const Names& names, const LookupOptions& options = {}) {
  // The C interface takes NUL-terminated names: each is copied once.
  std::vector<std::string> owned;
  for (const auto& name : names) {
    const std::string_view view(name);
    if (view.find('\0') != std::string_view::npos) {
      throw Error(
          QUENLARIS_INVALID_ARGUMENT,
          "names[" + std::to_string(owned.size()) + "] holds a NUL byte");
    }
    owned.emplace_back(view);
  }
  std::vector<const char*> pointers;
  pointers.reserve(owned.size());
  for (const std::string& name : owned) pointers.push_back(name.c_str());
  quenlaris_lookup_options c_options;
  quenlaris_lookup_options_init(&c_options);
  c_options.concurrency = options.concurrency;
  c_options.timeout_ms = options.timeout_ms;
  c_options.tries = options.tries;
  c_options.servers = options.servers ? options.servers->c_str() : nullptr;
  std::vector<quenlaris_lookup_result> c_results(owned.size());
  detail::Check(quenlaris_lookup_many(pointers.data(), pointers.size(),
                                      &c_options, c_results.data()));
  std::vector<LookupResult> results;
  results.reserve(c_results.size());
  for (const quenlaris_lookup_result& r : c_results) {
    results.push_back({r.address, r.error_number, r.error_text});
  }
  return results;
}

// The same for a list written in place: LookupMany({"a.test", "b.test"}).
[[nodiscard]] inline std::vector<LookupResult> LookupMany(
    std::initializer_list<std::string_view> names,
    const LookupOptions& options = {}) {
  return LookupMany<std::initializer_list<std::string_view>>(names, options);
}

}  // namespace quenlaris

#endif  // QUENLARIS_QUENLARIS_HPP
