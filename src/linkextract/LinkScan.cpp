// LinkScan: the one-pass search for all link types of a run. Per-run state
// only; no shared state.
#include "linkextract/LinkScan.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quenlaris/platform/AsciiCase.h>
#include "linkextract/PageScan.h"

namespace quenlaris::detail {
namespace {

using platform::EqualsIgnoreAsciiCase;
using platform::EqualsIgnoreAsciiCaseAt;

std::string Folded(std::string_view text) {
  std::string out(text);
  platform::UpperAsciiInPlace(out);
  return out;
}

// The first value of `attribute` (upper-cased) in a tag's inside text from
// attribute position nPos on, trimmed of blanks and quotes; "" when the tag
// has none. The same reading as the run's own search: a bare attribute is
// passed over, and an empty value lets the search go on in the same tag.
std::string_view AttributeValueIn(std::string_view tag_text, int32_t nPos,
                                  std::string_view attribute) {
  int32_t step = 0;
  while (nPos != 0) {
    const std::string_view piece = NextAttribute(tag_text, nPos, step);
    if (piece.empty()) continue;
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    if (!EqualsIgnoreAsciiCase(TrimBlanks(piece.substr(0, equals)),
                               attribute)) {
      continue;
    }
    const std::string_view value =
        TrimBlanksAndQuotes(piece.substr(equals + 1));
    if (!value.empty()) return value;
  }
  return {};
}

}  // namespace

void LinkScan::Clear() {
  tags_.clear();
  keys_.clear();
  pair_keys_.clear();
  value_count_ = 0;
  complete_ = true;
  prepared_for_.reset();
}

void LinkScan::Restart() {
  // A page's values beyond this many go back to the system with it, so
  // that one large page does not keep its memory for every later one.
  constexpr size_t kKeptValues = size_t{1} << 14;
  for (TagSeries& series : tags_) {
    series.next = 0;
    series.ended = false;
  }
  for (Key& key : keys_) {
    if (key.values.capacity() > kKeptValues) {
      std::vector<FoundValue>().swap(key.values);
    } else {
      key.values.clear();
    }
  }
  value_count_ = 0;
  complete_ = true;
}

bool LinkScan::Scanned(size_t index) const {
  return index < pair_keys_.size() && pair_keys_[index] != kNotScanned;
}

std::span<const FoundValue> LinkScan::Values(size_t index) const {
  if (!Scanned(index) || pair_keys_[index] < 0) return {};
  return keys_[static_cast<size_t>(pair_keys_[index])].values;
}

uint32_t LinkScan::ResumeAfterValues(size_t index) const {
  if (complete_ || !Scanned(index) || pair_keys_[index] < 0) return 0;
  const TagSeries& series =
      tags_[keys_[static_cast<size_t>(pair_keys_[index])].tag];
  return series.ended ? 0 : static_cast<uint32_t>(series.next + 1);
}

void LinkScan::Prepare(std::span<const std::optional<PairNames>> pairs) {
  Clear();
  pair_keys_.assign(pairs.size(), kNotScanned);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!pairs[i]) continue;
    const PairNames& names = *pairs[i];
    // A name that cannot appear in the page, or a tag name holding a blank
    // (the name of a tag never does), finds nothing.
    if (!names.tag || !names.attribute ||
        std::any_of(names.tag->begin(), names.tag->end(), IsBlank)) {
      pair_keys_[i] = kFindsNothing;
      continue;
    }
    const std::string tag = Folded(*names.tag);
    const std::string attribute = Folded(*names.attribute);
    auto series =
        std::find_if(tags_.begin(), tags_.end(),
                     [&](const TagSeries& t) { return t.name == tag; });
    if (series == tags_.end()) {
      tags_.push_back({tag, 0, false, {}});
      series = tags_.end() - 1;
    }
    const auto tag_index = static_cast<uint32_t>(series - tags_.begin());
    auto key = std::find_if(
        series->keys.begin(), series->keys.end(),
        [&](uint32_t k) { return keys_[k].attribute == attribute; });
    if (key != series->keys.end()) {
      pair_keys_[i] = static_cast<int32_t>(*key);
      continue;
    }
    pair_keys_[i] = static_cast<int32_t>(keys_.size());
    series->keys.push_back(static_cast<uint32_t>(keys_.size()));
    keys_.push_back({tag_index, attribute, {}});
  }
  by_first_.fill(0);
  by_second_.fill(0);
  empty_names_ = 0;
  const auto fits = [](std::array<uint64_t, 256>& table,
                       const std::string& name, size_t at, uint64_t bit) {
    if (at >= name.size()) {
      for (uint64_t& mask : table) mask |= bit;
      return;
    }
    const auto c = static_cast<unsigned char>(name[at]);
    table[c] |= bit;
    table[platform::ToLowerAscii(c)] |= bit;
  };
  for (size_t t = 0; t < std::min(tags_.size(), kMasked); ++t) {
    const uint64_t bit = uint64_t{1} << t;
    const std::string& name = tags_[t].name;
    if (name.empty()) empty_names_ |= bit;
    fits(by_first_, name, 0, bit);
    fits(by_second_, name, 1, bit);
  }
  prepared_for_.emplace(pairs.begin(), pairs.end());
}

void LinkScan::Run(std::string_view page,
                   std::span<const std::optional<PairNames>> pairs,
                   size_t max_values) {
  if (prepared_for_ &&
      std::equal(pairs.begin(), pairs.end(), prepared_for_->begin(),
                 prepared_for_->end())) {
    Restart();
  } else {
    Prepare(pairs);
  }
  if (tags_.empty()) return;
  const std::array<uint64_t, 256>& by_first = by_first_;
  const std::array<uint64_t, 256>& by_second = by_second_;
  const uint64_t empty_names = empty_names_;
  std::vector<uint32_t>& opened = opened_;
  size_t live = tags_.size();  // series not yet ended
  uint64_t live_masked = tags_.size() >= kMasked
                             ? ~uint64_t{0}
                             : (uint64_t{1} << tags_.size()) - 1;
  const bool unmasked = tags_.size() > kMasked;

  // Looks at the "<" at `lt`; false when the scan must stop there.
  const auto at_open = [&](size_t lt) {
    uint64_t candidates = live_masked;
    if (lt + 1 >= page.size()) {
      candidates &= empty_names;
    } else {
      candidates &= by_first[static_cast<unsigned char>(page[lt + 1])];
      // A name of one letter fits any second byte, so the page's end does.
      if (lt + 2 < page.size()) {
        candidates &= by_second[static_cast<unsigned char>(page[lt + 2])];
      }
    }
    if (candidates == 0 && !unmasked) return true;  // most "<" end here
    // The series that search from here on and find "<" + their name here.
    opened.clear();
    const auto opens = [&](size_t t) {
      const TagSeries& series = tags_[t];
      return !series.ended && series.next <= lt &&
             EqualsIgnoreAsciiCaseAt(page, lt + 1, series.name);
    };
    for (uint64_t mask = candidates; mask != 0; mask &= mask - 1) {
      const auto t = static_cast<size_t>(__builtin_ctzll(mask));
      if (opens(t)) opened.push_back(static_cast<uint32_t>(t));
    }
    for (size_t t = kMasked; t < tags_.size(); ++t) {
      if (opens(t)) opened.push_back(static_cast<uint32_t>(t));
    }
    if (opened.empty()) return true;
    if (value_count_ + keys_.size() > max_values) {
      // Every series stands just before this tag: they go on from here.
      complete_ = false;
      return false;
    }
    const size_t gt = FindTagClose(page, lt);
    const std::string_view tag_text = gt == kNotFound
                                          ? page.substr(lt + 1)
                                          : page.substr(lt + 1, gt - lt - 1);
    const auto scan_after =
        gt == kNotFound ? uint32_t{0} : static_cast<uint32_t>(gt + 2);
    for (const uint32_t t : opened) {
      TagSeries& series = tags_[t];
      if (gt == kNotFound) {
        series.ended = true;  // the last tag this series examines
        --live;
        if (t < kMasked) live_masked &= ~(uint64_t{1} << t);
      } else {
        series.next = gt + 1;
      }
      Examine(page, series, tag_text, scan_after);
    }
    return live != 0;
  };

  // Every "<" of the page in order, sixteen bytes at a time where SSE2 is
  // there: pages can be mostly "<", and a call per "<" would cost more than
  // the look at it.
  const char* const data = page.data();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('<');
  for (; i + 16 <= page.size(); i += 16) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, open)));
    for (; mask != 0; mask &= mask - 1) {
      if (!at_open(i + static_cast<size_t>(__builtin_ctz(mask)))) return;
    }
  }
#endif
  for (; i < page.size(); ++i) {
    if (data[i] == '<' && !at_open(i)) return;
  }
}

void LinkScan::Examine(std::string_view page, const TagSeries& series,
                       std::string_view tag_text, uint32_t scan_after) {
  if (tag_text.empty()) return;
  // "<" and the name matched ignoring case; the tag is one of this name
  // only when a blank or the end of the tag follows (ABBR is not A).
  const size_t name_length = series.name.size();
  if (name_length > tag_text.size()) return;
  int32_t nPos = 0;
  if (name_length < tag_text.size()) {
    if (!IsBlank(tag_text[name_length])) return;
    nPos = static_cast<int32_t>(name_length) + 1;
  }
  for (const uint32_t k : series.keys) {
    Key& key = keys_[k];
    const std::string_view value =
        AttributeValueIn(tag_text, nPos, key.attribute);
    if (value.empty()) continue;
    key.values.push_back({static_cast<uint32_t>(value.data() - page.data()),
                          static_cast<uint32_t>(value.size()), scan_after});
    ++value_count_;
  }
}

}  // namespace quenlaris::detail
