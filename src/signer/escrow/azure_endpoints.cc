/*
 * Keeps one process-wide endpoint set behind a mutex; readers get their own copy, so a later
 * replacement leaves strings they already hold unchanged.
 */
#include "signer/escrow/azure_endpoints.h"

#include <utility>

#include "base/mutex.h"

namespace korvel::signer {
namespace {

constinit Mutex mu;

AzureEndpoints& Current() REQUIRES(mu) {
  static AzureEndpoints e;
  return e;
}

}  // namespace

AzureEndpoints Azure() {
  MutexLock lock(mu);
  return Current();
}

void SetAzureEndpoints(AzureEndpoints endpoints) {
  MutexLock lock(mu);
  Current() = std::move(endpoints);
}

}  // namespace korvel::signer
