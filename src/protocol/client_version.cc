#include "protocol/client_version.h"

#include <mutex>

namespace korvel::protocol {
namespace {

std::mutex version_mu;
ClientVersion& VersionRecord() {
  static ClientVersion v;
  return v;
}

}  // namespace

void SetProcessClientVersion(ClientVersion v) {
  std::lock_guard l(version_mu);
  VersionRecord() = std::move(v);
}

ClientVersion ProcessClientVersion() {
  std::lock_guard l(version_mu);
  return VersionRecord();
}

}  // namespace korvel::protocol
