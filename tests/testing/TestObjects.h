// Small objects shared by the tests: a recording event sink and a counted
// object that notices its own destruction.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <quenlaris/platform/Object.h>
#include <quenlaris/platform/Variant.h>

namespace quenlaris::testing {

// An object that sets *destroyed when it goes away.
class Tracked : public platform::Object {
 public:
  explicit Tracked(bool* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  std::u16string_view ClassName() const override { return u"Tracked"; }

 private:
  bool* destroyed_;
};

// An event sink that records every call and can run a reaction on each. A
// test that follows the order of calls across several objects gives each
// sink a `log`, which writes the call as text into one list the sinks
// share; it runs before the reaction.
class RecordingSink : public platform::Object {
 public:
  struct Call {
    std::u16string name;
    std::vector<platform::Variant> args;
  };
  using Reaction = std::function<void(std::u16string_view name,
                                      std::span<platform::Variant> args)>;

  std::u16string_view ClassName() const override { return u"RecordingSink"; }
  platform::Variant Invoke(std::u16string_view name, platform::InvokeKind,
                           std::span<platform::Variant> args) override {
    calls.push_back({std::u16string(name), {args.begin(), args.end()}});
    if (log) log(name, args);
    if (reaction) reaction(name, args);
    return {};
  }

  std::vector<Call> calls;
  Reaction log;
  Reaction reaction;
};

}  // namespace quenlaris::testing
