// LinkScan: one pass over a run's page that finds the values of every
// tag/attribute pair of the run's link types at once, each pair's values
// exactly as its own series of searches from the start of the page finds
// them. Belongs to one run at a time, on one thread; its pairs' set-up is
// kept for the next run with the same pairs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlaris::detail {

// One value found for a pair: where it lies in the page, and where the
// pair's series of searches goes on after it. Offsets, not text: a page's
// values cost twelve bytes each beside the page.
struct FoundValue {
  uint32_t offset = 0;      // 0-based offset of the value's first byte
  uint32_t length = 0;      // its length in bytes, never 0
  uint32_t scan_after = 0;  // 1-based start of the next search; 0: none

  bool operator==(const FoundValue&) const = default;
};

// A pair's tag and attribute names in the page's bytes; nullopt for a name
// that has no form in the page's code page (the pair then finds nothing).
struct PairNames {
  std::optional<std::string> tag;
  std::optional<std::string> attribute;

  bool operator==(const PairNames&) const = default;
};

class LinkScan {
 public:
  // The most values one scan keeps (6 MiB); beyond it the pairs' series go
  // on by search from where the scan stopped.
  static constexpr size_t kMaxValues = size_t{1} << 19;

  // Scans `page` (comments and scripts blanked) once for the pairs given;
  // a pair given as nullopt is not scanned. The page must outlive nothing:
  // only offsets are kept. Keeps at most `max_values` values; when it would
  // need more it stops early, and ResumeAfterValues says where each series
  // goes on. Linear in the page for a fixed set of pairs. Throws only
  // std::bad_alloc (the scan is then unusable: Clear it). Pairs equal to
  // the last Run's reuse its set-up.
  void Run(std::string_view page,
           std::span<const std::optional<PairNames>> pairs,
           size_t max_values = kMaxValues);

  // Forgets every pair, value and set-up.
  void Clear();

  // Whether pair `index` (0-based, as given to Run) was scanned.
  [[nodiscard]] bool Scanned(size_t index) const;

  // The values of scanned pair `index` in the order its series finds them.
  // The span stays valid until the next Run or Clear.
  [[nodiscard]] std::span<const FoundValue> Values(size_t index) const;

  // The 1-based position at which the series of scanned pair `index` goes on
  // after its last value in Values: 0 when it finds nothing more (always so
  // when the scan did not stop early).
  [[nodiscard]] uint32_t ResumeAfterValues(size_t index) const;

 private:
  // The series of searches for one tag name: every pair with that tag
  // examines the same tags, whatever its attribute.
  struct TagSeries {
    std::string name;            // ASCII letters upper-cased
    size_t next = 0;             // 0-based offset where its next search starts
    bool ended = false;          // the page is exhausted for this tag
    std::vector<uint32_t> keys;  // the attributes looked for in its tags
  };
  // One tag/attribute combination; pairs that differ only in ASCII case
  // share one.
  struct Key {
    uint32_t tag = 0;
    std::string attribute;  // ASCII letters upper-cased
    std::vector<FoundValue> values;
  };
  static constexpr int32_t kNotScanned = -1;
  static constexpr int32_t kFindsNothing = -2;

  // The series, keys and tables for `pairs`, from nothing.
  void Prepare(std::span<const std::optional<PairNames>> pairs);
  // The prepared pairs' series back at the page's start, without values.
  void Restart();
  void Examine(std::string_view page, const TagSeries& series,
               std::string_view tag_text, uint32_t scan_after);

  // The tags a "<" may open, by the byte behind it: one bit per tag for
  // the first kMasked (an empty name fits every byte); any further ones
  // are tried at every "<". The same by the second byte behind it, so that
  // a page of "<" followed by a tag's first letter is not compared name by
  // name.
  static constexpr size_t kMasked = 64;
  std::array<uint64_t, 256> by_first_{};
  std::array<uint64_t, 256> by_second_{};
  uint64_t empty_names_ = 0;      // the tags a "<" at the page's end may open
  std::vector<uint32_t> opened_;  // the series a "<" opens, kept for reuse
  // The pairs the set-up is for; nullopt when there is none.
  std::optional<std::vector<std::optional<PairNames>>> prepared_for_;

  std::vector<TagSeries> tags_;
  std::vector<Key> keys_;
  std::vector<int32_t> pair_keys_;  // key per pair, or one of the markers
  size_t value_count_ = 0;
  bool complete_ = true;
};

}  // namespace quenlaris::detail
