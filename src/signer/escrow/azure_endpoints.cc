#include "signer/escrow/azure_endpoints.h"

#include <mutex>
#include <utility>

namespace korvel::signer {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

AzureEndpoints& Current() {
  static AzureEndpoints e;
  return e;
}

}  // namespace

AzureEndpoints Azure() {
  std::lock_guard lock(Mu());
  return Current();
}

void SetAzureEndpoints(AzureEndpoints endpoints) {
  std::lock_guard lock(Mu());
  Current() = std::move(endpoints);
}

}  // namespace korvel::signer
