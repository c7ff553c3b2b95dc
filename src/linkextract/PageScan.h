// PageScan: the byte-level machinery of one link-extraction run: blanking of
// comments and scripts that remembers the line feeds it hides, incremental
// line numbers, and the fast searches of the tag scanner. Offsets here are
// 0-based byte offsets into the page. Objects belong to one run on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/AsciiCase.h>

namespace quenlaris::detail {

inline constexpr size_t kNotFound = std::string_view::npos;

// The four blanks of the scanner: space, tab, carriage return, line feed.
[[nodiscard]] constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `text` without the blanks at both ends.
[[nodiscard]] constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// `text` without blanks, single and double quotes at both ends.
[[nodiscard]] constexpr std::string_view TrimBlanksAndQuotes(
    std::string_view text) {
  constexpr auto trimmed = [](char c) {
    return IsBlank(c) || c == '"' || c == '\'';
  };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return text;
}

// The line feeds that blanking turned into spaces, one bit per page byte.
// The bits are allocated only when the first hidden line feed is recorded,
// so a page whose blanked blocks are single lines costs nothing.
class HiddenLineFeeds {
 public:
  explicit HiddenLineFeeds(size_t page_size = 0) : page_size_(page_size) {}

  // Records the line feeds of text[from, to) before that range is blanked.
  void Record(std::string_view text, size_t from, size_t to);
  // The number of recorded line feeds in [from, to).
  [[nodiscard]] size_t CountIn(size_t from, size_t to) const;

 private:
  size_t page_size_;
  std::vector<uint64_t> bits_;
};

// The "<" bytes of a page that may open a comment ("<!-"), a script start
// or end tag ("<sc", "</s"), or a BASE or META tag ("<ba", "<me"; letters in
// either case), noted in the line index's pass over the page as read.
// Blanking writes only spaces, which none of these markers hold, so every
// place where one of them stands in the page later is among the noted ones:
// the blanking and the BASE and META searches look at those places alone
// instead of each making a pass over the whole page.
class TagMarks {
 public:
  enum Kind : uint8_t { kComment, kScript, kScriptEnd, kBase, kMeta, kKinds };

  void Clear();
  // Notes the "<" at `lt` of `page` when it is one of the kinds above.
  void Note(std::string_view page, size_t lt);
  // The noted offsets of one kind, in page order.
  [[nodiscard]] std::span<const size_t> Of(Kind kind) const {
    return at_[kind];
  }

 private:
  std::array<std::vector<size_t>, kKinds> at_;
};

// The first of `marks` (offsets in ascending order) at or after `from` where
// `pattern` stands in `text`, ASCII case ignored when `ignore_case`; kNotFound
// when there is none. As the search of the whole text, provided every place
// where the pattern stands is among `marks`.
[[nodiscard]] size_t FindMarked(std::span<const size_t> marks,
                                std::string_view text, std::string_view pattern,
                                size_t from, bool ignore_case);
// The same, for a series of searches that mostly move forward: `cursor`
// (0 at first) remembers where in `marks` the last one stopped, so that such
// a series walks the marks once rather than searching them each time.
[[nodiscard]] size_t FindMarked(std::span<const size_t> marks,
                                std::string_view text, std::string_view pattern,
                                size_t from, bool ignore_case, size_t& cursor);

// BlankOutBlocks for comments ("<!--" to "-->"), with the page's TagMarks
// for the start markers.
int32_t BlankOutComments(std::span<char> text, const TagMarks& marks,
                         HiddenLineFeeds& hidden);

// Replaces each block from `start_marker` through the next `end_marker`
// (looked for only behind the whole start marker; to the end of the text when
// there is none) by spaces of the same length, recording the line feeds it
// hides in `hidden`. ASCII case is ignored when `ignore_case`. Returns the
// number of blocks. Linear in the text. Markers must not be empty.
int32_t BlankOutBlocks(std::span<char> text, std::string_view start_marker,
                       std::string_view end_marker, bool ignore_case,
                       HiddenLineFeeds& hidden);

// Blanks the script blocks of a page in one pass, as BlankOutBlocks does for
// one marker: a block starts at the first "<script " or "<script>" (ASCII
// case ignored), whichever comes first, and ends with the first "</script>"
// behind its start marker (or at the end of the text); a start marker inside
// a block starts nothing. A script that writes "<script " therefore cannot
// end its own block early. Returns the number of blocks. Linear in the text.
// With `marks` (the page's, noted before any blanking), the markers are
// looked for at the noted places only.
int32_t BlankOutScripts(std::span<char> text, HiddenLineFeeds& hidden,
                        const TagMarks* marks = nullptr);

// BlankOutScripts for the same blocks, but each from behind the ">" of its
// start tag, so the scanner still sees the tag and its attributes (a block
// whose start tag has no ">" before the end marker is blanked whole).
// Returns the number of blocks. Linear in the text.
int32_t BlankOutScriptTexts(std::span<char> text, HiddenLineFeeds& hidden,
                            const TagMarks* marks = nullptr);

// Line numbers in the file as read. The index keeps, for every block of
// kBlock bytes, the number of line feeds before it in the page as read, so a
// line number costs a count within one block, never a count from the start
// of the page (which would make a page of many links quadratic).
class LineIndex {
 public:
  static constexpr size_t kBlock = 256;

  // Indexes the page as read, before any blanking; notes its tag marks in
  // the same pass when `marks` is given.
  void Build(std::string_view original, TagMarks* marks = nullptr);

  // Whether the page Build indexed has Unix line ends: at least one line
  // feed and none preceded by a carriage return (as IsUnixText answers).
  // Found in the same pass over the page.
  [[nodiscard]] bool UnixText() const { return unix_text_; }

  // 1 plus the line feeds of the original page before `offset` (at most the
  // size of the page): those still in `blanked` and those `hidden` by
  // blanking. Needs Build on the same page.
  [[nodiscard]] int32_t LineAt(std::string_view blanked,
                               const HiddenLineFeeds& hidden,
                               size_t offset) const;

 private:
  std::vector<int32_t> feeds_before_;  // one entry per block
  bool unix_text_ = false;
};

// The offset of the first "<" at or after `from` that is immediately followed
// by `tag` (ASCII case ignored), or kNotFound.
[[nodiscard]] size_t FindTagOpen(std::string_view page, std::string_view tag,
                                 size_t from);

// The offset of the ">" that closes the tag whose "<" is at `lt`: the first
// ">" after it that no quoted value hides, or kNotFound when there is none or
// a double-quoted value is left open. A quoted value is one that begins with
// a quote after an "=" and its blanks, and runs to the next quote of the same
// kind, as the attribute reader reads it; an unpaired single quote, and any
// quote that does not begin a value, is ordinary text. Linear in the
// distance covered.
[[nodiscard]] size_t FindTagClose(std::string_view page, size_t lt);

// One attribute out of a tag's inside text (the text between "<" and ">"),
// from the 1-based position nPos: a bare name with the blanks after it, or a
// name, "=" and the value with its quotes. Moves nPos to where the next call
// starts: 0, or the length of the text plus 1 once nothing is left. Returns
// "" when only blanks remain. A quoted value runs to the next quote of its
// kind (to the end of the text when there is none), an unquoted one to the
// next blank. `nStep` follows the steps of the attribute reader, so a caller
// that reports failures by step can say where it stood. Never allocates.
[[nodiscard]] std::string_view NextAttribute(std::string_view sTagText,
                                             int32_t& nPos, int32_t& nStep);

// `text` written in the page's code page (1252, or 65001 for UTF-8), for
// comparing names with page bytes; nullopt when a character has no form in
// that code page (so the name can match nothing).
[[nodiscard]] std::optional<std::string> EncodeForPage(std::u16string_view text,
                                                       int32_t code_page);

}  // namespace quenlaris::detail
