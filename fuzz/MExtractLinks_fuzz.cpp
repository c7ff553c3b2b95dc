// Fuzz target for the URL routines: parsing is total, nothing throws,
// domain matching is symmetric, and resolving against an empty base gives
// the link re-assembled.
#include <cstdint>
#include <string>

#include <quenlaris/urltext/MExtractLinks.h>
#include "FuzzText.h"

namespace {

using quenlaris::MExtractLinks::URLParts;

std::u16string Assemble(const URLParts& u) {
  std::u16string out = u.sScheme + u"://" + u.sNetLoc + u.sPath;
  if (!u.sParams.empty()) out += u";" + u.sParams;
  if (!u.sQuery.empty()) out += u"?" + u.sQuery;
  if (!u.sFragment.empty()) out += u"#" + u.sFragment;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace M = quenlaris::MExtractLinks;
  using quenlaris::fuzz::Fail;
  // The input is cut at its first NUL byte; with no NUL, b is empty and so is parsed as an empty
  // URL.
  auto [a, b] = quenlaris::fuzz::TwoTexts(data, size);
  try {
    URLParts base = M::ParseURL(a);
    URLParts link = M::ParseURL(b);
    (void)M::ResolveURL(base, link);
    (void)M::ResolveURL(link, base);
    // A default-constructed URLParts serves as the empty base.
    if (M::ResolveURL(URLParts{}, link) != Assemble(link)) {
      Fail("resolving against an empty base re-assembles the link", data, size);
    }
    // Symmetry is checked under both prefix settings, with the two texts swapped.
    for (bool prefix : {false, true}) {
      if (M::DomainsMatch(a, b, prefix) != M::DomainsMatch(b, a, prefix)) {
        Fail("DomainsMatch is symmetric", data, size);
      }
    }
    for (bool flag : {false, true}) {
      (void)M::GetScheme(a, flag);
      (void)M::GetHost(a, flag);
      (void)M::CleanURL(a, flag);
    }
    (void)M::StripScheme(b);
  } catch (...) {
    // Any exception is turned into an abort that prints the input.
    Fail("no failure escapes the URL routines", data, size);
  }
  return 0;
}
