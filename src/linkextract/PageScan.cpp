// PageScan: blanking, line index and the byte searches of the tag scanner.
// Pure functions and per-run objects; no shared state.
#include "linkextract/PageScan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quenlaris/platform/CodePage.h>

namespace quenlaris::detail {

namespace {

using platform::EqualsIgnoreAsciiCase;

const char* FindByte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return nullptr;
  return static_cast<const char*>(
      std::memchr(text.data() + from, c, text.size() - from));
}

// One byte of a searched pattern: `byte` with `fold` or-ed in. A letter
// compared ignoring case has fold 0x20 (so both cases match); 0xFF matches
// every byte (the pattern is shorter than the filter).
struct WantedByte {
  unsigned char fold;
  unsigned char byte;
};

WantedByte Wanted(std::string_view pattern, size_t k, bool ignore_case) {
  if (k >= pattern.size()) return {0xFF, 0xFF};
  const auto c = static_cast<unsigned char>(pattern[k]);
  const unsigned char fold = ignore_case && platform::IsAsciiLetter(c)
                                 ? platform::kAsciiCaseBit
                                 : 0x00;
  return {fold, static_cast<unsigned char>(c | fold)};
}

#if defined(__x86_64__) && defined(__GNUC__)
// The candidate filter of FindPattern, 32 positions at a time, for CPUs with
// AVX2 (chosen at run time: the build targets baseline x86-64). Returns the
// first match, or kNotFound with `i` on the first position it did not test.
template <class Match>
__attribute__((target("avx2"))) size_t FindCandidatesAvx2(
    const char* data, size_t size, size_t last, size_t& i, WantedByte w0,
    WantedByte w1, WantedByte w2, const Match& matches_at) {
  // Written out rather than with a helper: a lambda would not carry the
  // function's target and could not use the AVX2 intrinsics.
  const __m256i fold0 = _mm256_set1_epi8(static_cast<char>(w0.fold));
  const __m256i want0 = _mm256_set1_epi8(static_cast<char>(w0.byte));
  const __m256i fold1 = _mm256_set1_epi8(static_cast<char>(w1.fold));
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(w1.byte));
  const __m256i fold2 = _mm256_set1_epi8(static_cast<char>(w2.fold));
  const __m256i want2 = _mm256_set1_epi8(static_cast<char>(w2.byte));
  for (; i + 34 <= size && i <= last; i += 32) {
    const auto* p = reinterpret_cast<const __m256i*>(data + i);
    const __m256i b0 = _mm256_loadu_si256(p);
    const __m256i b1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i b2 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
    const __m256i hits = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_or_si256(b0, fold0), want0),
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(b1, fold1), want1),
                         _mm256_cmpeq_epi8(_mm256_or_si256(b2, fold2), want2)));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hits));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (matches_at(at)) return at;
      mask &= mask - 1;
    }
  }
  return kNotFound;
}

bool HasAvx2() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
}
#endif

// First occurrence of `pattern` (not empty) at or after `from`, ASCII case
// ignored when `ignore_case`. Candidates are the positions whose first three
// bytes fit the pattern; only those are compared whole. Every link type and
// the META, BASE and blanking searches are a pass over the page, so this is
// the run's hottest loop: with AVX2 or SSE2 it tests 32 or 16 positions at
// once, which neither memchr (one byte, a call per "<" on tag-dense pages)
// nor a case-insensitive library search offers.
size_t FindPattern(std::string_view text, std::string_view pattern, size_t from,
                   bool ignore_case) {
  if (pattern.size() > text.size() || from > text.size() - pattern.size()) {
    return kNotFound;
  }
  const WantedByte w0 = Wanted(pattern, 0, ignore_case);
  auto matches_at = [&](size_t at) {
    const std::string_view here = text.substr(at, pattern.size());
    return ignore_case ? EqualsIgnoreAsciiCase(here, pattern) : here == pattern;
  };
  const char* data = text.data();
  const size_t last = text.size() - pattern.size();  // the last start
  size_t i = from;
#if defined(__SSE2__)
  const WantedByte w1 = Wanted(pattern, 1, ignore_case);
  const WantedByte w2 = Wanted(pattern, 2, ignore_case);
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasAvx2()) {
    const size_t at =
        FindCandidatesAvx2(data, text.size(), last, i, w0, w1, w2, matches_at);
    if (at != kNotFound) return at;
  }
#endif
  auto fits = [&](size_t at, WantedByte w) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    return _mm_cmpeq_epi8(
        _mm_or_si128(bytes, _mm_set1_epi8(static_cast<char>(w.fold))),
        _mm_set1_epi8(static_cast<char>(w.byte)));
  };
  for (; i + 18 <= text.size() && i <= last; i += 16) {
    const __m128i hits = _mm_and_si128(
        fits(i, w0), _mm_and_si128(fits(i + 1, w1), fits(i + 2, w2)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (matches_at(at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if ((static_cast<unsigned char>(data[i]) | w0.fold) == w0.byte &&
        matches_at(i)) {
      return i;
    }
  }
  return kNotFound;
}

// The line feeds of `bytes`, eight bytes at a time (in rounds of at most 255
// words, so the per-byte counters cannot overflow): (x ^ LF) has a zero byte
// exactly where x has a line feed, and the expression below puts a 1 in exactly
// those bytes. A round's eight counters can sum to 8 * 255, more than one byte
// holds, so they are added in 16-bit lanes. The count for the last bytes, and
// for targets without SSE2.
size_t CountLineFeedsByWords(std::string_view bytes) {
  constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0AULL;
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  constexpr uint64_t kLaneOnes = 0x0001000100010001ULL;
  size_t count = 0;
  size_t i = 0;
  while (i + 8 <= bytes.size()) {
    uint64_t per_byte = 0;
    for (int round = 0; round < 255 && i + 8 <= bytes.size(); ++round, i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof(word));
      const uint64_t y = word ^ kLineFeeds;
      per_byte += (~(((y & kLowSeven) + kLowSeven) | y | kLowSeven)) >> 7;
    }
    // Four 16-bit lanes of at most 510 each; their sum (at most 2040) lands
    // in the top lane without overflow.
    const uint64_t pairs =
        (per_byte & kEvenBytes) + ((per_byte >> 8) & kEvenBytes);
    count += static_cast<size_t>((pairs * kLaneOnes) >> 48);
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == '\n';
  return count;
}

// The line feeds of `bytes`: the line index counts them for every block of
// the page and for every link found.
size_t CountLineFeeds(std::string_view bytes) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // Sixteen bytes at a time: a matching byte compares to -1, subtracted into
  // per-byte counters that the rounds of at most 255 keep from overflowing,
  // then summed by the byte-sum instruction. Baseline x86-64 has SSE2.
  const __m128i line_feeds = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= bytes.size()) {
    __m128i per_byte = zero;
    for (int round = 0; round < 255 && i + 16 <= bytes.size();
         ++round, i += 16) {
      const __m128i chunk =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      per_byte = _mm_sub_epi8(per_byte, _mm_cmpeq_epi8(chunk, line_feeds));
    }
    const __m128i sums = _mm_sad_epu8(per_byte, zero);
    count +=
        static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
        static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  count += CountLineFeedsByWords(bytes.substr(i));
  return count;
}

// Whether a line feed preceded by a carriage return stands at one of the
// `count` positions from `from` on (the carriage return may stand before).
bool HasCrLfEndingIn(std::string_view text, size_t from, size_t count) {
  size_t i = std::max<size_t>(from, 1);
  const size_t end = from + std::min(count, text.size() - from);
#if defined(__SSE2__)
  const __m128i line_feeds = _mm_set1_epi8('\n');
  const __m128i returns = _mm_set1_epi8('\r');
  for (; i + 16 <= end; i += 16) {
    const __m128i here =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i before =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i - 1));
    const __m128i pairs = _mm_and_si128(_mm_cmpeq_epi8(here, line_feeds),
                                        _mm_cmpeq_epi8(before, returns));
    if (_mm_movemask_epi8(pairs) != 0) return true;
  }
#endif
  for (; i < end; ++i) {
    if (text[i] == '\n' && text[i - 1] == '\r') return true;
  }
  return false;
}

// 1-based position of the first character at or after nStart (1-based) that
// is (want_blank) or is not a blank, with "=" counted as a blank when
// `stop_at_equals`; 0 when there is none.
int32_t FindBlank(std::string_view text, int32_t nStart, bool want_blank,
                  bool stop_at_equals = false) {
  for (size_t i = static_cast<size_t>(nStart) - 1; i < text.size(); ++i) {
    const bool blank = IsBlank(text[i]) || (stop_at_equals && text[i] == '=');
    if (blank == want_blank) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

}  // namespace

void HiddenLineFeeds::Record(std::string_view text, size_t from, size_t to) {
  const char* const end = text.data() + to;
  for (const char* p = text.data() + from;
       (p = static_cast<const char*>(
            std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
       ++p) {
    if (bits_.empty()) bits_.assign(page_size_ / 64 + 1, 0);
    const size_t at = static_cast<size_t>(p - text.data());
    bits_[at / 64] |= uint64_t{1} << (at % 64);
  }
}

size_t HiddenLineFeeds::CountIn(size_t from, size_t to) const {
  if (bits_.empty() || from >= to) return 0;
  size_t count = 0;
  size_t word = from / 64;
  const size_t last_word = (to - 1) / 64;
  uint64_t bits = bits_[word] & (~uint64_t{0} << (from % 64));
  while (word < last_word) {
    count += static_cast<size_t>(std::popcount(bits));
    bits = bits_[++word];
  }
  const unsigned tail = static_cast<unsigned>(to % 64);
  if (tail != 0) bits &= (uint64_t{1} << tail) - 1;
  return count + static_cast<size_t>(std::popcount(bits));
}

void TagMarks::Clear() {
  for (std::vector<size_t>& at : at_) at.clear();
}

void TagMarks::Note(std::string_view page, size_t lt) {
  // Every marker is "<" and at least three more bytes.
  if (page.size() - lt < 4) return;
  const auto first = static_cast<unsigned char>(page[lt + 1]);
  const auto second = static_cast<unsigned char>(page[lt + 2]);
  const auto folded = static_cast<unsigned char>(second | 0x20);
  switch (first) {
    case '!':
      if (second == '-') at_[kComment].push_back(lt);
      return;
    case '/':
      if (folded == 's') at_[kScriptEnd].push_back(lt);
      return;
    default:
      break;
  }
  // Only "S" and "s" give "s" with the case bit set, and so on.
  switch (first | 0x20) {
    case 's':
      if (folded == 'c') at_[kScript].push_back(lt);
      return;
    case 'b':
      if (folded == 'a') at_[kBase].push_back(lt);
      return;
    case 'm':
      if (folded == 'e') at_[kMeta].push_back(lt);
      return;
    default:
      return;
  }
}

size_t FindMarked(std::span<const size_t> marks, std::string_view text,
                  std::string_view pattern, size_t from, bool ignore_case,
                  size_t& cursor) {
  if (cursor > marks.size() || (cursor > 0 && marks[cursor - 1] >= from)) {
    // Behind where the last search stopped: looked up afresh.
    cursor = static_cast<size_t>(
        std::lower_bound(marks.begin(), marks.end(), from) - marks.begin());
  }
  while (cursor < marks.size() && marks[cursor] < from) ++cursor;
  for (; cursor < marks.size(); ++cursor) {
    const size_t at = marks[cursor];
    // The offsets ascend: once the pattern does not fit, no later one does.
    if (at > text.size() || text.size() - at < pattern.size()) break;
    const std::string_view here = text.substr(at, pattern.size());
    if (ignore_case ? EqualsIgnoreAsciiCase(here, pattern) : here == pattern) {
      return at;
    }
  }
  return kNotFound;
}

size_t FindMarked(std::span<const size_t> marks, std::string_view text,
                  std::string_view pattern, size_t from, bool ignore_case) {
  size_t cursor = marks.size() + 1;  // looked up
  return FindMarked(marks, text, pattern, from, ignore_case, cursor);
}

int32_t BlankOutComments(std::span<char> page, const TagMarks& marks,
                         HiddenLineFeeds& hidden) {
  const std::string_view text(page.data(), page.size());
  constexpr std::string_view kStart = "<!--";
  constexpr std::string_view kEnd = "-->";
  const std::span<const size_t> starts = marks.Of(TagMarks::kComment);
  int32_t count = 0;
  size_t cursor = 0;
  size_t s = FindMarked(starts, text, kStart, 0, false, cursor);
  while (s != kNotFound) {
    ++count;
    const size_t e = FindPattern(text, kEnd, s + kStart.size(), false);
    const size_t stop = e != kNotFound ? e + kEnd.size() : text.size();
    hidden.Record(text, s, stop);
    std::memset(page.data() + s, ' ', stop - s);
    s = FindMarked(starts, text, kStart, stop, false, cursor);
  }
  return count;
}

int32_t BlankOutBlocks(std::span<char> page, std::string_view start_marker,
                       std::string_view end_marker, bool ignore_case,
                       HiddenLineFeeds& hidden) {
  const std::string_view text(page.data(), page.size());
  int32_t count = 0;
  size_t s = FindPattern(text, start_marker, 0, ignore_case);
  while (s != kNotFound) {
    ++count;
    const size_t e =
        FindPattern(text, end_marker, s + start_marker.size(), ignore_case);
    const size_t stop = e != kNotFound ? e + end_marker.size() : text.size();
    hidden.Record(text, s, stop);
    std::memset(page.data() + s, ' ', stop - s);
    s = FindPattern(text, start_marker, stop, ignore_case);
  }
  return count;
}

namespace {

// BlankOutScripts and BlankOutScriptTexts: the same blocks, blanked whole
// or from behind their start tag.
int32_t BlankScriptBlocks(std::span<char> page, HiddenLineFeeds& hidden,
                          bool keep_start_tags, const TagMarks* marks) {
  const std::string_view text(page.data(), page.size());
  constexpr std::string_view kOpen = "<script";  // then " " or ">"
  constexpr size_t kStartSize = kOpen.size() + 1;
  constexpr std::string_view kEnd = "</script>";
  size_t cursors[TagMarks::kKinds] = {};
  auto find = [&](std::string_view pattern, TagMarks::Kind kind, size_t from) {
    return marks != nullptr ? FindMarked(marks->Of(kind), text, pattern, from,
                                         true, cursors[kind])
                            : FindPattern(text, pattern, from, true);
  };
  auto next_start = [&](size_t from) {
    size_t s = find(kOpen, TagMarks::kScript, from);
    while (s != kNotFound && s + kOpen.size() < text.size()) {
      const char after = text[s + kOpen.size()];
      if (after == ' ' || after == '>') return s;
      s = find(kOpen, TagMarks::kScript, s + 1);
    }
    return kNotFound;
  };
  int32_t count = 0;
  size_t s = next_start(0);
  while (s != kNotFound) {
    ++count;
    const size_t e = find(kEnd, TagMarks::kScriptEnd, s + kStartSize);
    const size_t stop = e != kNotFound ? e + kEnd.size() : text.size();
    size_t from = s;
    if (keep_start_tags) {
      // The start tag is looked for inside its block only: a quoted value
      // that runs past the end marker leaves the block blanked whole.
      const size_t gt =
          FindTagClose(text.substr(0, e != kNotFound ? e : text.size()), s);
      if (gt != kNotFound) from = gt + 1;
    }
    hidden.Record(text, from, stop);
    std::memset(page.data() + from, ' ', stop - from);
    s = next_start(stop);
  }
  return count;
}

}  // namespace

int32_t BlankOutScripts(std::span<char> page, HiddenLineFeeds& hidden,
                        const TagMarks* marks) {
  return BlankScriptBlocks(page, hidden, false, marks);
}

int32_t BlankOutScriptTexts(std::span<char> page, HiddenLineFeeds& hidden,
                            const TagMarks* marks) {
  return BlankScriptBlocks(page, hidden, true, marks);
}

namespace {

// The line feeds of page[from, from + count) (count at most 256), noting the
// tag marks of the same bytes: one look at each byte for both.
#if defined(__x86_64__) && defined(__GNUC__)
// CountFeedsNotingMarks 32 bytes at a time, for CPUs with AVX2: the pass
// over every byte of every page. Returns the feeds of the bytes it covered
// and leaves `i` on the first one it did not.
__attribute__((target("avx2"))) size_t CountFeedsNotingMarksAvx2(
    std::string_view page, size_t& i, size_t end, TagMarks& marks) {
  const char* const data = page.data();
  // At most eight rounds in a block of 256, so no per-byte counter passes 8.
  const __m256i line_feeds = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i opens = _mm256_set1_epi8('<');
  const __m256i bangs = _mm256_set1_epi8('!');
  const __m256i dashes = _mm256_set1_epi8('-');
  const __m256i slashes = _mm256_set1_epi8('/');
  const __m256i s_letters = _mm256_set1_epi8('s');
  const __m256i c_letters = _mm256_set1_epi8('c');
  const __m256i b_letters = _mm256_set1_epi8('b');
  const __m256i a_letters = _mm256_set1_epi8('a');
  const __m256i m_letters = _mm256_set1_epi8('m');
  const __m256i e_letters = _mm256_set1_epi8('e');
  __m256i per_byte = zero;
  // The two bytes behind each "<" are tested here too (Note's test, 32 at a
  // time; written out, as a lambda would not carry this function's target),
  // so that only the few "<" that may open a marker reach Note: a branch per
  // "<" of a tag-dense page costs more than the whole test. The loads reach
  // two bytes past the 32, which must lie in the page.
  for (; i + 32 <= end && i + 34 <= page.size(); i += 32) {
    const __m256i chunk =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i first =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i second =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
    per_byte = _mm256_sub_epi8(per_byte, _mm256_cmpeq_epi8(chunk, line_feeds));
    const __m256i first_folded = _mm256_or_si256(first, case_bit);
    const __m256i second_folded = _mm256_or_si256(second, case_bit);
    const __m256i comment = _mm256_and_si256(_mm256_cmpeq_epi8(first, bangs),
                                             _mm256_cmpeq_epi8(second, dashes));
    const __m256i end_tag =
        _mm256_and_si256(_mm256_cmpeq_epi8(first, slashes),
                         _mm256_cmpeq_epi8(second_folded, s_letters));
    const __m256i script =
        _mm256_and_si256(_mm256_cmpeq_epi8(first_folded, s_letters),
                         _mm256_cmpeq_epi8(second_folded, c_letters));
    const __m256i base =
        _mm256_and_si256(_mm256_cmpeq_epi8(first_folded, b_letters),
                         _mm256_cmpeq_epi8(second_folded, a_letters));
    const __m256i meta =
        _mm256_and_si256(_mm256_cmpeq_epi8(first_folded, m_letters),
                         _mm256_cmpeq_epi8(second_folded, e_letters));
    const __m256i pairs =
        _mm256_or_si256(_mm256_or_si256(comment, end_tag),
                        _mm256_or_si256(script, _mm256_or_si256(base, meta)));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(chunk, opens), pairs)));
    for (; mask != 0; mask &= mask - 1) {
      marks.Note(page, i + static_cast<size_t>(__builtin_ctz(mask)));
    }
  }
  const __m256i sums = _mm256_sad_epu8(per_byte, zero);
  return static_cast<size_t>(_mm256_extract_epi64(sums, 0)) +
         static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
         static_cast<size_t>(_mm256_extract_epi64(sums, 2)) +
         static_cast<size_t>(_mm256_extract_epi64(sums, 3));
}
#endif

size_t CountFeedsNotingMarks(std::string_view page, size_t from, size_t count,
                             TagMarks& marks) {
  const char* const data = page.data();
  const size_t end = from + count;
  size_t i = from;
  size_t feeds = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasAvx2()) feeds += CountFeedsNotingMarksAvx2(page, i, end, marks);
#endif
#if defined(__SSE2__) && defined(__x86_64__)
  // At most sixteen rounds, so no per-byte counter passes 16.
  const __m128i line_feeds = _mm_set1_epi8('\n');
  const __m128i opens = _mm_set1_epi8('<');
  const __m128i zero = _mm_setzero_si128();
  __m128i per_byte = zero;
  for (; i + 16 <= end; i += 16) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    per_byte = _mm_sub_epi8(per_byte, _mm_cmpeq_epi8(chunk, line_feeds));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, opens)));
    for (; mask != 0; mask &= mask - 1) {
      marks.Note(page, i + static_cast<size_t>(__builtin_ctz(mask)));
    }
  }
  const __m128i sums = _mm_sad_epu8(per_byte, zero);
  feeds +=
      static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
      static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < end; ++i) {
    feeds += data[i] == '\n';
    if (data[i] == '<') marks.Note(page, i);
  }
  return feeds;
}

}  // namespace

void LineIndex::Build(std::string_view original, TagMarks* marks) {
  feeds_before_.clear();
  feeds_before_.reserve(original.size() / kBlock + 1);
  if (marks != nullptr) marks->Clear();
  size_t feeds = 0;
  bool crlf = false;
  for (size_t at = 0; at <= original.size(); at += kBlock) {
    feeds_before_.push_back(static_cast<int32_t>(feeds));
    const size_t block_feeds =
        marks != nullptr
            ? CountFeedsNotingMarks(
                  original, at, std::min(kBlock, original.size() - at), *marks)
            : CountLineFeeds(original.substr(at, kBlock));
    feeds += block_feeds;
    // The block is in the cache now: look for a CR LF ending in it.
    if (!crlf && block_feeds != 0) crlf = HasCrLfEndingIn(original, at, kBlock);
  }
  unix_text_ = feeds != 0 && !crlf;
}

int32_t LineIndex::LineAt(std::string_view blanked,
                          const HiddenLineFeeds& hidden, size_t offset) const {
  offset = std::min(offset, blanked.size());
  const size_t block = offset / kBlock;
  const size_t block_start = block * kBlock;
  const size_t feeds =
      static_cast<size_t>(feeds_before_[block]) +
      CountLineFeeds(blanked.substr(block_start, offset - block_start)) +
      hidden.CountIn(block_start, offset);
  return static_cast<int32_t>(feeds + 1);
}

size_t FindTagOpen(std::string_view page, std::string_view tag, size_t from) {
  std::string pattern;
  pattern.reserve(tag.size() + 1);
  pattern += '<';
  pattern += tag;
  return FindPattern(page, pattern, from, true);
}

size_t FindTagClose(std::string_view page, size_t lt) {
  // The first ">" after a position stays valid until a quoted value carries
  // the search past it, so it is looked for again only then; the "=" search
  // stops at it. Every byte is examined a bounded number of times however
  // many quotes there are: a single quote with no partner means no single
  // quote follows, so that search fails at most once per tag.
  size_t pos = lt + 1;
  const char* gt = FindByte(page, pos, '>');
  while (gt != nullptr) {
    const size_t gt_at = static_cast<size_t>(gt - page.data());
    const char* equals = pos < gt_at ? static_cast<const char*>(std::memchr(
                                           page.data() + pos, '=', gt_at - pos))
                                     : nullptr;
    if (equals == nullptr) return gt_at;
    pos = static_cast<size_t>(equals - page.data()) + 1;
    while (pos < page.size() && IsBlank(page[pos])) ++pos;
    if (pos < page.size() && (page[pos] == '"' || page[pos] == '\'')) {
      // A quoted value hides everything up to the next quote of its kind.
      const char* closing = FindByte(page, pos + 1, page[pos]);
      if (closing != nullptr) {
        pos = static_cast<size_t>(closing - page.data()) + 1;
      } else if (page[pos] == '"') {
        return kNotFound;  // an open double-quoted value has no end
      } else {
        ++pos;  // an unpaired single quote is ordinary text
      }
    }
    if (pos > gt_at) gt = FindByte(page, pos, '>');
  }
  return kNotFound;
}

std::optional<std::string> EncodeForPage(std::u16string_view text,
                                         int32_t code_page) {
  if (code_page == platform::kCodePageUtf8) return platform::Utf16ToUtf8(text);
  // Windows-1252 agrees with Latin-1 except in 80..9F; that row is taken
  // from the decoder itself so the two directions cannot disagree.
  static const std::u16string kRow80 = [] {
    std::string bytes;
    for (int b = 0x80; b < 0xA0; ++b) bytes.push_back(static_cast<char>(b));
    return platform::DecodeBytes(bytes, platform::kCodePageWindows1252);
  }();
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const size_t at = kRow80.find(c);
    if (at == std::u16string::npos) return std::nullopt;
    out.push_back(static_cast<char>(0x80 + at));
  }
  return out;
}

std::string_view NextAttribute(std::string_view sTagText, int32_t& nPos,
                               int32_t& nStep) {
  const auto nLength = static_cast<int32_t>(sTagText.size());
  auto piece = [&](int32_t from, int32_t to_exclusive) {
    return sTagText.substr(static_cast<size_t>(from) - 1,
                           static_cast<size_t>(to_exclusive - from));
  };
  nStep = 358;
  nPos = FindBlank(sTagText, nPos, false);
  nStep = 359;
  if (nPos == 0) return {};
  nStep = 361;
  const int32_t nAttributeStart = nPos;
  nStep = 363;
  nPos = FindBlank(sTagText, nPos, true, true);
  nStep = 364;
  if (nPos == 0) {
    nStep = 407;
    const std::string_view result =
        sTagText.substr(static_cast<size_t>(nAttributeStart) - 1);
    nStep = 408;
    nPos = nLength + 1;
    return result;
  }
  nStep = 366;
  const int32_t nNext = FindBlank(sTagText, nPos, false);
  nStep = 367;
  if (nNext != 0) {
    nStep = 368;
    nPos = nNext;
  }
  nStep = 371;
  if (sTagText[static_cast<size_t>(nPos) - 1] == '=') {
    nStep = 374;
    nPos = FindBlank(sTagText, nPos + 1, false);
    nStep = 375;
    if (nPos != 0) {
      nStep = 377;
      const char quote = sTagText[static_cast<size_t>(nPos) - 1];
      nStep = 378;
      if (quote == '\'' || quote == '"') {
        nStep = 380;
        const size_t closing = sTagText.find(quote, static_cast<size_t>(nPos));
        nPos = closing == std::string_view::npos
                   ? 0
                   : static_cast<int32_t>(closing + 1);
        nStep = 381;
        if (nPos != 0) {
          nStep = 383;
          if (nPos < nLength) {
            nStep = 384;
            nPos += 1;
          } else {
            nStep = 386;
            nPos = 0;
          }
        }
      } else {
        nStep = 391;
        nPos = FindBlank(sTagText, nPos + 1, true);
      }
    }
    nStep = 395;
    if (nPos != 0) {
      nStep = 396;
      return piece(nAttributeStart, nPos);
    }
    nStep = 398;
    const std::string_view result =
        sTagText.substr(static_cast<size_t>(nAttributeStart) - 1);
    nStep = 399;
    nPos = nLength + 1;
    return result;
  }
  nStep = 403;
  return piece(nAttributeStart, nPos);
}

}  // namespace quenlaris::detail
