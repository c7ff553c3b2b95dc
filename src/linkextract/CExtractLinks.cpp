// CExtractLinks: the request (Extract and the settings by name) and the
// deferred start that runs it. See ExtractRun.cpp for the run itself.
#include <quenlaris/linkextract/CExtractLinks.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include "linkextract/ExtractRun.h"
#include "platform/Runtime.h"

namespace quenlaris {

using platform::EqualsIgnoreAsciiCase;
using platform::InvokeKind;
using platform::Object;
using platform::Ref;
using platform::RuntimeError;
using platform::Variant;

// Wraps the file name as a PageSource::File and hands everything to the source overload, so both
// entry points store and queue requests the same way.
void CExtractLinks::Extract(
    std::u16string sFileName, std::u16string sURL, Variant LinkTypesIn,
    platform::Boolean bStripBookmarks, platform::Boolean bStripArgs,
    platform::Boolean bIncludeFtp, int32_t nCurrentDepth,
    int32_t nExtDomainDepth, std::u16string sCurrentDomain,
    std::u16string sInitialDomain, platform::Boolean bIgnoreDomainPrefix,
    platform::Boolean bSpiderExtDomains, platform::Boolean bLimitDepth) {
  Extract(PageSource::File(std::move(sFileName)), std::move(sURL),
          std::move(LinkTypesIn), bStripBookmarks, bStripArgs, bIncludeFtp,
          nCurrentDepth, nExtDomainDepth, std::move(sCurrentDomain),
          std::move(sInitialDomain), bIgnoreDomainPrefix, bSpiderExtDomains,
          bLimitDepth);
}

void CExtractLinks::Extract(
    PageSource source, std::u16string sURL, Variant LinkTypesIn,
    platform::Boolean bStripBookmarks, platform::Boolean bStripArgs,
    platform::Boolean bIncludeFtp, int32_t nCurrentDepth,
    int32_t nExtDomainDepth, std::u16string sCurrentDomain,
    std::u16string sInitialDomain, platform::Boolean bIgnoreDomainPrefix,
    platform::Boolean bSpiderExtDomains, platform::Boolean bLimitDepth) {
  // fields_ always holds the settings of the latest call. The file name comes from source.Path(),
  // so for any source it is whatever path that source reports.
  fields_.sFileName = source.Path();
  fields_.sURL = std::move(sURL);
  fields_.vLinkTypes = std::move(LinkTypesIn);
  fields_.bStripBookmarks = bStripBookmarks;
  fields_.bStripArgs = bStripArgs;
  fields_.bIncludeFtp = bIncludeFtp;
  fields_.nCurrentDepth = nCurrentDepth;
  fields_.nExtDomainDepth = nExtDomainDepth;
  fields_.sCurrentDomain = std::move(sCurrentDomain);
  fields_.sInitialDomain = std::move(sInitialDomain);
  fields_.bIgnoreDomainPrefix = bIgnoreDomainPrefix;
  fields_.bSpiderExtDomains = bSpiderExtDomains;
  fields_.bLimitDepth = bLimitDepth;
  // This call's arguments wait for its own start: a later call before the
  // tick must not replace them (StartAsync never starts anything itself).
  pending_.push_back(Request{fields_, std::move(source)});
  // If scheduling throws, the request just queued is taken back off the end, so no entry waits for
  // a start that was never set up. The exception then goes on to the caller.
  try {
    MStartAsync::StartAsync(Ref<Object>(this));
  } catch (...) {
    pending_.pop_back();
    throw;
  }
}

void CExtractLinks::SetPageCodePage(int32_t nCodePage) {
  // Only these three code pages are accepted. Any other value throws kErrInvalidArgument and
  // leaves nPageCodePage_ as it was.
  if (nCodePage != platform::kCodePageWindows1252 &&
      nCodePage != platform::kCodePageUtf8 &&
      nCodePage != platform::kCodePageAuto) {
    throw RuntimeError(platform::kErrInvalidArgument);
  }
  nPageCodePage_ = nCodePage;
}

// Names are matched ignoring ASCII case, in this order: Extract, PageCodePage, whatever
// InvokeOption answers, and finally the base Object::Invoke.
Variant CExtractLinks::Invoke(std::u16string_view name, InvokeKind kind,
                              std::span<Variant> args) {
  // A property get counts as a call. Reading Extract as a property therefore runs it, and calling
  // PageCodePage as a method returns its value.
  const bool is_call =
      kind == InvokeKind::kMethod || kind == InvokeKind::kPropertyGet;
  if (is_call && EqualsIgnoreAsciiCase(name, u"Extract")) {
    // The thirteen arguments follow the order of the typed overload. For example, args[6] and
    // args[7] are the two depths. args[2] is the only one passed on as a Variant without
    // conversion.
    if (args.size() != 13) throw RuntimeError(platform::kErrWrongArgumentCount);
    // Every argument is converted before anything is stored, so a call that
    // fails on its arguments leaves the object as it was.
    std::u16string sFileName = args[0].ToString();
    std::u16string sURL = args[1].ToString();
    const platform::Boolean bStripBookmarks = args[3].ToBoolean();
    const platform::Boolean bStripArgs = args[4].ToBoolean();
    const platform::Boolean bIncludeFtp = args[5].ToBoolean();
    const int32_t nCurrentDepth = args[6].ToLong();
    const int32_t nExtDomainDepth = args[7].ToLong();
    std::u16string sCurrentDomain = args[8].ToString();
    std::u16string sInitialDomain = args[9].ToString();
    const platform::Boolean bIgnoreDomainPrefix = args[10].ToBoolean();
    const platform::Boolean bSpiderExtDomains = args[11].ToBoolean();
    const platform::Boolean bLimitDepth = args[12].ToBoolean();
    Extract(std::move(sFileName), std::move(sURL), args[2], bStripBookmarks,
            bStripArgs, bIncludeFtp, nCurrentDepth, nExtDomainDepth,
            std::move(sCurrentDomain), std::move(sInitialDomain),
            bIgnoreDomainPrefix, bSpiderExtDomains, bLimitDepth);
    return {};
  }
  if (EqualsIgnoreAsciiCase(name, u"PageCodePage")) {
    if (is_call) {
      if (!args.empty()) throw RuntimeError(platform::kErrWrongArgumentCount);
      return Variant(nPageCodePage_);
    }
    // Any other kind of access, or a get that did not match above, falls through to InvokeOption
    // and then to the base class.
    if (kind == InvokeKind::kPropertyPut) {
      if (args.size() != 1)
        throw RuntimeError(platform::kErrWrongArgumentCount);
      SetPageCodePage(args[0].ToLong());
      return {};
    }
  }
  if (std::optional<Variant> result = InvokeOption(name, kind, args)) {
    return *result;
  }
  return Object::Invoke(name, kind, args);
}

// Each start runs one request. Requests leave pending_ from the front and were added at the back,
// so two Extract calls before a tick run in call order.
void CExtractLinks::Runnable_Start() {
  // The host may drop its last reference during the run (from an event).
  Ref<CExtractLinks> self(this);
  try {
    if (pending_.empty()) {
      // With nothing queued, the run uses the current fields_ and the file they name.
      ProcessPage(fields_, PageSource::File(fields_.sFileName));
    } else {
      // The request is moved out and popped before ProcessPage runs. An Extract made during the
      // run therefore queues behind it and cannot take this entry again.
      Request request = std::move(pending_.front());
      pending_.pop_front();
      ProcessPage(std::move(request.settings), std::move(request.source));
    }
  } catch (const RuntimeError&) {
    // A RuntimeError keeps its own code and description. Only other exceptions are replaced.
    throw;
  } catch (...) {
    // A foreign failure gets the internal error's standard description.
    throw platform::CurrentRuntimeError({.use_what = false});
  }
}

}  // namespace quenlaris
