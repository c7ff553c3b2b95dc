// The page's encoding and the conversion of legacy-encoded values. Any
// thread; a LegacyDecoder is used by one thread at a time.
//
// The labels and the prescan follow what browsers do, so that a page the
// crawler stored reads as its author saw it; the conversion itself is left
// to iconv, which knows every legacy encoding the web still uses.
#include "platform/PageCharset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>

namespace quenlaris::platform {
namespace {

struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the web's encodings (lower case) with its encoding.
// clang-format off
constexpr std::array kLabels = std::to_array<Label>({
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"}, {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"}, {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"}, {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"}, {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"}, {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"}, {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"}, {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"}, {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"}, {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"}, {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"}, {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"},
    {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"}, {"iso885911", "windows-874"},
    {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"}, {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"}, {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"}, {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"}, {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"}, {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"}, {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"},
    {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"},
    {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"}, {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "ISO-2022-KR"}, {"iso-2022-kr", "ISO-2022-KR"},
    {"iso-2022-cn", "ISO-2022-CN"}, {"iso-2022-cn-ext", "ISO-2022-CN-EXT"},
    {"hz-gb-2312", "HZ-GB-2312"},
    {"csunicode11utf7", "UTF-7"}, {"unicode-1-1-utf-7", "UTF-7"},
    {"utf-7", "UTF-7"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
});
// clang-format on

// The iconv form of each encoding that needs iconv. Where the web's decoder
// is a superset of the registered charset (GBK reads GB18030, Shift_JIS
// reads the Windows extensions, EUC-KR the unified Hangul code, Big5 the
// Hong Kong supplement), iconv's name for the superset is used. Browsers
// refuse the ISO-2022 family but Korean, UTF-7 and HZ (they read them as
// one replacement character, since their bytes can hide markup); a crawler
// wants the links such pages hold, so they are converted like the rest.
struct IconvForm {
  std::string_view encoding;
  std::string_view iconv_name;
  // Bytes below 0x80 may stand for something other than their ASCII
  // character (a shift state, base64 text, 16-bit units): the page is
  // converted whole before its scan.
  bool hides_ascii = false;
};

// HZ has no iconv form: its GB2312 text is handed to the GB18030 decoder.
constexpr std::string_view kHz = "HZ-GB-2312";

constexpr std::array kIconvForms = std::to_array<IconvForm>({
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "MACINTOSH"},
    {"windows-874", "WINDOWS-874"},
    {"windows-1250", "WINDOWS-1250"},
    {"windows-1251", "WINDOWS-1251"},
    {"windows-1253", "WINDOWS-1253"},
    {"windows-1254", "WINDOWS-1254"},
    {"windows-1255", "WINDOWS-1255"},
    {"windows-1256", "WINDOWS-1256"},
    {"windows-1257", "WINDOWS-1257"},
    {"windows-1258", "WINDOWS-1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"GBK", "GB18030"},
    {"gb18030", "GB18030"},
    {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"Shift_JIS", "WINDOWS-31J"},
    {"EUC-KR", "CP949"},
    {"ISO-2022-JP", "ISO-2022-JP", true},
    {"ISO-2022-KR", "ISO-2022-KR", true},
    {"ISO-2022-CN", "ISO-2022-CN", true},
    {"ISO-2022-CN-EXT", "ISO-2022-CN-EXT", true},
    {kHz, "GB18030", true},
    {"UTF-7", "UTF-7", true},
    {"UTF-16BE", "UTF-16BE", true},
    {"UTF-16LE", "UTF-16LE", true},
});

const IconvForm* FindIconvForm(std::string_view encoding) {
  for (const IconvForm& form : kIconvForms) {
    if (form.encoding == encoding) return &form;
  }
  return nullptr;
}

// HZ text (RFC 1843) as GB18030 bytes: "~{" starts GB2312 text written as
// pairs of 7-bit bytes, "~}" or the end of the line ends it, "~~" is "~" and
// "~" before a line feed joins two lines. Anything else becomes the GB18030
// form of U+FFFD.
std::string HzToGb18030(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\x84\x31\xA4\x37";
  const auto in_gb_range = [](unsigned char c) {
    return c >= 0x21 && c <= 0x7E;
  };
  std::string out;
  out.reserve(bytes.size());
  bool gb = false;
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const unsigned char next =
        i + 1 < n ? static_cast<unsigned char>(bytes[i + 1]) : '\0';
    if (c == '~' && (next == '{' || next == '}')) {
      gb = next == '{';
      i += 2;
    } else if (c == '~' && !gb && (next == '~' || next == '\n')) {
      if (next == '~') out.push_back('~');
      i += 2;
    } else if (c == '\n') {
      gb = false;
      out.push_back('\n');
      ++i;
    } else if (gb && in_gb_range(c) && in_gb_range(next)) {
      out.push_back(static_cast<char>(c | 0x80));
      out.push_back(static_cast<char>(next | 0x80));
      i += 2;
    } else if (gb || c >= 0x80 || c == '~') {
      out.append(kReplacement);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

// The prescan reads only this much of the page.
constexpr size_t kPrescanBytes = 1024;

constexpr bool IsSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// What a meta tag's charset has come to: nothing said yet, said but naming
// no encoding, or an encoding.
struct Declared {
  bool said = false;
  std::string_view encoding;  // empty when said but unknown
};

// The page's first bytes and a read position in them. Reading past the end
// means the prescan has run out of bytes.
class Prescan {
 public:
  explicit Prescan(std::string_view bytes) : bytes_(bytes) {}

  std::string_view Run() {
    while (pos_ < bytes_.size()) {
      if (StartsWith("<!--")) {
        // The end is a ">" preceded by two "-", which may be those of the
        // opening "<!--".
        const size_t end = bytes_.find("-->", pos_ + 2);
        if (end == std::string_view::npos) return {};
        pos_ = end + 2;
      } else if (StartsWithMeta()) {
        pos_ += 5;  // at the blank or slash after "<meta"
        const std::string_view found = Meta();
        if (!found.empty()) return found;
        if (ran_out_) return {};
      } else if (at(0) == '<' && (IsAsciiLetter(at(1)) ||
                                  (at(1) == '/' && IsAsciiLetter(at(2))))) {
        pos_ += at(1) == '/' ? 2 : 1;
        while (pos_ < bytes_.size() && !IsSpace(at(0)) && at(0) != '>') {
          ++pos_;
        }
        std::string name;
        std::string value;
        while (GetAttribute(name, value)) {
        }
        if (ran_out_) return {};
      } else if (StartsWith("<!") || StartsWith("</") || StartsWith("<?")) {
        const size_t gt = bytes_.find('>', pos_ + 2);
        if (gt == std::string_view::npos) return {};
        pos_ = gt;
      }
      ++pos_;
    }
    return {};
  }

 private:
  // The byte `k` ahead of the position; 0 past the end (a byte that
  // matches no rule, so every rule that needs it fails).
  [[nodiscard]] unsigned char at(size_t k) const {
    return pos_ + k < bytes_.size()
               ? static_cast<unsigned char>(bytes_[pos_ + k])
               : 0;
  }
  [[nodiscard]] bool StartsWith(std::string_view s) const {
    return bytes_.substr(pos_).starts_with(s);
  }
  [[nodiscard]] bool StartsWithMeta() const {
    if (at(0) != '<' || pos_ + 5 >= bytes_.size()) return false;
    if (!EqualsIgnoreAsciiCaseAt(bytes_, pos_ + 1, "meta")) return false;
    return IsSpace(at(5)) || at(5) == '/';
  }

  // The attributes of a meta tag; the encoding it declares, or empty.
  std::string_view Meta() {
    std::array<bool, 3> seen{};  // http-equiv, content, charset
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    Declared charset;
    std::string name;
    std::string value;
    while (GetAttribute(name, value)) {
      size_t which = 3;
      if (name == "http-equiv") which = 0;
      if (name == "content") which = 1;
      if (name == "charset") which = 2;
      // Only the first of two attributes of the same name counts; other
      // names play no part, so only these three are remembered.
      if (which == 3 || seen[which]) continue;
      seen[which] = true;
      if (which == 0) {
        if (value == "content-type") got_pragma = true;
      } else if (which == 1) {
        const std::optional<Declared> from_content = FromContent(value);
        if (from_content && !from_content->encoding.empty() && !charset.said) {
          charset = *from_content;
          need_pragma = true;
        }
      } else {
        charset = {true, EncodingForLabel(value)};
        need_pragma = false;
      }
    }
    if (ran_out_) return {};
    if (!need_pragma) return {};
    if (*need_pragma && !got_pragma) return {};
    if (charset.encoding.empty()) return {};
    if (charset.encoding == "UTF-16BE" || charset.encoding == "UTF-16LE") {
      return "UTF-8";
    }
    if (charset.encoding == "x-user-defined") return "windows-1252";
    return charset.encoding;
  }

  // The charset named in a Content-Type value ("text/html; charset=x"):
  // nullopt when none is named, else the label's encoding (empty when the
  // label names none).
  static std::optional<Declared> FromContent(std::string_view s) {
    size_t pos = 0;
    for (;;) {
      const size_t found = FindCharsetWord(s, pos);
      if (found == std::string_view::npos) return std::nullopt;
      pos = found + 7;
      while (pos < s.size() && IsSpace(static_cast<unsigned char>(s[pos]))) {
        ++pos;
      }
      if (pos < s.size() && s[pos] == '=') break;
    }
    ++pos;
    while (pos < s.size() && IsSpace(static_cast<unsigned char>(s[pos]))) {
      ++pos;
    }
    if (pos >= s.size()) return std::nullopt;
    const char c = s[pos];
    if (c == '"' || c == '\'') {
      const size_t close = s.find(c, pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return Declared{true,
                      EncodingForLabel(s.substr(pos + 1, close - pos - 1))};
    }
    size_t end = pos;
    while (end < s.size() && !IsSpace(static_cast<unsigned char>(s[end])) &&
           s[end] != ';') {
      ++end;
    }
    return Declared{true, EncodingForLabel(s.substr(pos, end - pos))};
  }

  // The first "charset" (any case) in `s` from `from`.
  static size_t FindCharsetWord(std::string_view s, size_t from) {
    static constexpr std::string_view kWord = "charset";
    for (size_t i = from; i + kWord.size() <= s.size(); ++i) {
      if (EqualsIgnoreAsciiCaseAt(s, i, kWord)) return i;
    }
    return std::string_view::npos;
  }

  // Reads the next attribute of a tag into `name` and `value` (both in
  // lower case). False when the tag has no more, or the bytes ran out (then
  // ran_out_ is set).
  bool GetAttribute(std::string& name, std::string& value) {
    name.clear();
    value.clear();
    while (pos_ < bytes_.size() && (IsSpace(at(0)) || at(0) == '/')) ++pos_;
    if (pos_ >= bytes_.size()) return RanOut();
    if (at(0) == '>') return false;
    // The name; "=" as its first byte is part of it.
    for (;;) {
      if (pos_ >= bytes_.size()) return RanOut();
      const unsigned char c = at(0);
      if (c == '=' && !name.empty()) {
        ++pos_;
        return Value(value);
      }
      if (IsSpace(c)) break;
      if (c == '/' || c == '>') return true;
      name.push_back(static_cast<char>(ToLowerAscii(c)));
      ++pos_;
    }
    while (pos_ < bytes_.size() && IsSpace(at(0))) ++pos_;
    if (pos_ >= bytes_.size()) return RanOut();
    if (at(0) != '=') return true;
    ++pos_;
    return Value(value);
  }

  // The value after "=" (the position just behind it).
  bool Value(std::string& value) {
    while (pos_ < bytes_.size() && IsSpace(at(0))) ++pos_;
    if (pos_ >= bytes_.size()) return RanOut();
    const unsigned char quote = at(0);
    if (quote == '"' || quote == '\'') {
      const size_t close = bytes_.find(static_cast<char>(quote), pos_ + 1);
      if (close == std::string_view::npos) return RanOut();
      for (size_t k = pos_ + 1; k < close; ++k) {
        value.push_back(static_cast<char>(
            ToLowerAscii(static_cast<unsigned char>(bytes_[k]))));
      }
      pos_ = close + 1;
      return true;
    }
    if (quote == '>') return true;
    for (;;) {
      if (pos_ >= bytes_.size()) return RanOut();
      const unsigned char c = at(0);
      if (IsSpace(c) || c == '>') return true;
      value.push_back(static_cast<char>(ToLowerAscii(c)));
      ++pos_;
    }
  }

  bool RanOut() {
    ran_out_ = true;
    return false;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
  bool ran_out_ = false;
};

struct IconvCloser {
  void operator()(iconv_t cd) const {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

// Converts `bytes` through `cd` (to UTF-8), each invalid or cut-off
// sequence becoming U+FFFD; after an invalid one, decoding goes on
// `unit_size` bytes further (2 for UTF-16, whose units must stay aligned).
std::string ConvertToUtf8(iconv_t cd, std::string_view bytes,
                          size_t unit_size) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Most legacy text grows by at most half in UTF-8 (two bytes become three);
  // single bytes become at most three.
  out.resize(bytes.size() + bytes.size() / 2 + 16);
  size_t used = 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial state
  // iconv's interface takes non-const input; it does not write to it.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  // Once every byte is read, a last call writes what the decoder still
  // holds: encodings that combine a letter with the accent after it (such
  // as windows-1258 and windows-1255) keep each letter back until they see
  // the next byte.
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    const size_t result = flushing
                              ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                              : iconv(cd, &in, &in_left, &dst, &dst_left);
    const int error = errno;
    used = static_cast<size_t>(dst - out.data());
    if (result != static_cast<size_t>(-1)) {
      if (flushing) break;
      if (in_left == 0) flushing = true;
      continue;
    }
    if (error == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    // A flush that fails for any other reason has nothing left to write.
    if (flushing) break;
    if (out.size() - used < kReplacement.size()) {
      out.resize(out.size() * 2 + 16);
    }
    out.replace(used, kReplacement.size(), kReplacement);
    used += kReplacement.size();
    if (error == EILSEQ && in_left >= unit_size) {
      in += unit_size;
      in_left -= unit_size;
    } else {
      // A sequence cut off at the end (EINVAL), or a failure iconv does not
      // explain: nothing more can be read.
      in_left = 0;
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string_view EncodingForLabel(std::string_view label) {
  label = TrimSpaces(label);
  if (label.empty() || label.size() > 32) return {};
  std::string lower(label);
  LowerAsciiInPlace(lower);
  for (const Label& entry : kLabels) {
    if (entry.label == lower) return entry.encoding;
  }
  return {};
}

std::string_view EncodingFromBom(std::string_view page) {
  if (page.starts_with("\xEF\xBB\xBF")) return "UTF-8";
  if (page.starts_with("\xFE\xFF")) return "UTF-16BE";
  if (page.starts_with("\xFF\xFE")) return "UTF-16LE";
  return {};
}

std::string_view PrescanForEncoding(std::string_view page) {
  const std::string_view head = page.substr(0, kPrescanBytes);
  // A page written in UTF-16 without a byte-order mark shows itself by an
  // XML declaration whose "<?" is two 16-bit units.
  if (head.starts_with(std::string_view("<\0?\0", 4))) return "UTF-16LE";
  if (head.starts_with(std::string_view("\0<\0?", 4))) return "UTF-16BE";
  return Prescan(head).Run();
}

std::string_view SniffPageEncoding(std::string_view page) {
  std::string_view found = EncodingFromBom(page);
  if (found.empty()) found = PrescanForEncoding(page);
  return found.empty() ? std::string_view("UTF-8") : found;
}

std::string_view SniffPageEncoding(std::string_view page,
                                   std::string_view transport) {
  std::string_view found = EncodingFromBom(page);
  if (found.empty() && !transport.empty()) found = EncodingForLabel(transport);
  if (found.empty()) found = PrescanForEncoding(page);
  return found.empty() ? std::string_view("UTF-8") : found;
}

bool HidesAscii(std::string_view encoding) {
  const IconvForm* form = FindIconvForm(encoding);
  return form != nullptr && form->hides_ascii;
}

std::unique_ptr<LegacyDecoder> LegacyDecoder::Open(std::string_view encoding) {
  const IconvForm* form = FindIconvForm(encoding);
  if (form == nullptr) return nullptr;
  const std::string name(form->iconv_name);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  std::unique_ptr<void, IconvCloser> guard(cd);
  const size_t unit_size = encoding.starts_with("UTF-16") ? 2 : 1;
  auto decoder = std::unique_ptr<LegacyDecoder>(
      new LegacyDecoder(cd, unit_size, encoding == kHz));
  // The decoder owns the descriptor now.
  static_cast<void>(guard.release());
  return decoder;
}

LegacyDecoder::~LegacyDecoder() {
  IconvCloser()(static_cast<iconv_t>(descriptor_));
}

std::string LegacyDecoder::DecodeToUtf8(std::string_view bytes) {
  const auto cd = static_cast<iconv_t>(descriptor_);
  if (hz_) return ConvertToUtf8(cd, HzToGb18030(bytes), unit_size_);
  return ConvertToUtf8(cd, bytes, unit_size_);
}

std::u16string LegacyDecoder::Decode(std::string_view bytes) {
  return Utf8ToUtf16(DecodeToUtf8(bytes));
}

}  // namespace quenlaris::platform
