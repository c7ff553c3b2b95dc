// The window of lookups driven from the thread's message loop. Main thread.
#include "dns/LookupBatch.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::dns {

LookupBatch::LookupBatch(LookupBatchSettings settings, Start start, Next next,
                         Report report, std::function<bool()> stop)
    : settings_(settings),
      start_(std::move(start)),
      next_(std::move(next)),
      report_(std::move(report)),
      stop_(std::move(stop)) {
  settings_.concurrency = std::max<size_t>(1, settings_.concurrency);
  settings_.reorder_limit = std::max<size_t>(1, settings_.reorder_limit);
}

void LookupBatch::Run() {
  Fill();
  platform::MessageLoop::Current().RunUntil(
      [this] { return in_flight_ == 0 && input_ended_; });
}

void LookupBatch::Fill() {
  // A callback that ends a lookup fills again; one filling at a time keeps
  // the starts in input order.
  if (filling_) return;
  filling_ = true;
  while (!input_ended_ && in_flight_ < settings_.concurrency &&
         window_.size() < settings_.concurrency + settings_.reorder_limit) {
    if (stop_ && stop_()) {
      input_ended_ = true;
      break;
    }
    std::optional<std::string> name = next_();
    if (!name) {
      input_ended_ = true;
      break;
    }
    const uint64_t index = next_index_++;
    ++in_flight_;
    std::shared_ptr<std::string> owned;
    std::string_view view;
    Resolver::Callback callback;
    if (settings_.completion_order) {
      // The callback keeps the name until its result is reported.
      owned = std::make_shared<std::string>(std::move(*name));
      view = *owned;
      callback = [this, index, owned](const LookupResult& result) {
        Ended(index, *owned, result);
      };
    } else {
      window_.push_back(Waiting{std::move(*name), std::nullopt});
      peak_window_ = std::max(peak_window_, window_.size());
      view = window_.back().name;
      callback = [this, index](const LookupResult& result) {
        Ended(index, {}, result);
      };
    }
    try {
      start_(view, std::move(callback));
    } catch (const platform::RuntimeError& e) {
      // A lookup that cannot even start still gets its result, so that no
      // name goes missing and the run does not wait for it.
      LookupResult result;
      result.outcome = LookupOutcome::kOther;
      result.error_number = e.number();
      result.error_text = e.description();
      Ended(index, view, result);
    }
  }
  filling_ = false;
}

void LookupBatch::Ended(uint64_t index, std::string_view name,
                        const LookupResult& result) {
  --in_flight_;
  if (settings_.completion_order) {
    ++reported_;
    report_(index, name, result);
  } else {
    window_[index - reported_].result = result;
    while (!window_.empty() && window_.front().result) {
      Waiting done = std::move(window_.front());
      window_.pop_front();
      ++reported_;
      report_(reported_ - 1, done.name, *done.result);
    }
  }
  Fill();
}

}  // namespace quenlaris::dns
