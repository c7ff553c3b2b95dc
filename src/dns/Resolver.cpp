#include "dns/Resolver.h"

#include "platform/RuntimeError.h"

namespace quenlaris::dns {

std::string_view OutcomeName(LookupOutcome outcome) {
  switch (outcome) {
    case LookupOutcome::kAddress:
      return "address";
    case LookupOutcome::kLiteral:
      return "literal";
    case LookupOutcome::kEmptyName:
      return "empty-name";
    case LookupOutcome::kNotFound:
      return "not-found";
    case LookupOutcome::kNoData:
      return "no-data";
    case LookupOutcome::kBadName:
      return "bad-name";
    case LookupOutcome::kTimeout:
      return "timeout";
    case LookupOutcome::kServerFailure:
      return "server-failure";
    case LookupOutcome::kOther:
      break;
  }
  return "other";
}

class Resolver::Impl {
 public:
  ResolverSettings settings;
};

Resolver::Resolver(ResolverSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
}
Resolver::~Resolver() = default;
std::shared_ptr<Resolver> Resolver::ForThread(const ResolverSettings& settings) {
  return std::make_shared<Resolver>(settings);
}
std::string Resolver::Validate(const ResolverSettings&) { return {}; }
const ResolverSettings& Resolver::settings() const { return impl_->settings; }
void Resolver::Lookup(std::string_view, Callback) {}
LookupResult Resolver::LookupNow(std::string_view) { return {}; }
size_t Resolver::InFlight() const { return 0; }
uint64_t Resolver::QueriesSent() const { return 0; }

}  // namespace quenlaris::dns
