// Fuzz target for the character-reference decoder: only errors 5 and 6
// escape, a text without "&" comes back unchanged, and the result is never
// longer than the input.
#include <cstdint>
#include <string>

#include "FuzzText.h"
#include "charrefs/modHTMLCharEncoding.h"
#include "platform/RuntimeError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenlaris::fuzz::Fail;
  std::u16string text = quenlaris::platform::Utf8ToUtf16(
      std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    std::u16string decoded =
        quenlaris::modHTMLCharEncoding::DecodeHTMLCharRefs(text);
    if (decoded.size() > text.size()) Fail("result grew", data, size);
    if (text.find(u'&') == std::u16string::npos && decoded != text) {
      Fail("a text without & changed", data, size);
    }
  } catch (const quenlaris::platform::RuntimeError& error) {
    if (error.number() != 5 && error.number() != 6) {
      Fail("only errors 5 and 6 escape", data, size);
    }
  } catch (...) {
    Fail("a failure other than a run-time error escaped", data, size);
  }
  return 0;
}
