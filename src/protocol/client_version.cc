/*
 * Keeps one process-wide ClientVersion behind a mutex; the setter replaces it and the getter
 * returns a copy, so no reference outlives the lock.
 */
#include "protocol/client_version.h"

#include "base/mutex.h"

namespace korvel::protocol {
namespace {

constinit Mutex version_mu;
ClientVersion& VersionRecord() REQUIRES(version_mu) {
  static ClientVersion v;
  return v;
}

}  // namespace

void SetProcessClientVersion(ClientVersion v) {
  MutexLock l(version_mu);
  VersionRecord() = std::move(v);
}

ClientVersion ProcessClientVersion() {
  MutexLock l(version_mu);
  return VersionRecord();
}

}  // namespace korvel::protocol
