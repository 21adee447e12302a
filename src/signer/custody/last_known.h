// The instance's keys as last read from the database, so that the
// controller's answers can still be sealed while the database is
// unavailable: a device is then told, in an answer it can trust, to come
// back later. Only instance keys (no org) are kept: an org's key signs only
// after the org's deletion freeze is checked, which needs the database.
// The rows hold the seed sealed under the KEK, never the seed. Only a
// caller whose read failed with the database unavailable uses them.
// Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/mutex.h"
#include "signer/custody/key.h"

namespace korvel::signer {

class LastKnownKeys {
 public:
  // The newest key of an instance class, as instanceKey read it.
  void RememberNewest(std::string_view key_class, const KeyRef& ref, const Bytes& pub)
      EXCLUDES(mu_);
  std::optional<std::pair<KeyRef, Bytes>> Newest(std::string_view key_class) const EXCLUDES(mu_);
  // An instance key's record, as the key records read it; one of an org is
  // not kept.
  void RememberRecord(const KeyRecord& record) EXCLUDES(mu_);
  std::optional<KeyRecord> Record(std::string_view ref) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::pair<KeyRef, Bytes>, std::less<>> newest_ GUARDED_BY(mu_);
  std::map<KeyRef, KeyRecord, std::less<>> records_ GUARDED_BY(mu_);
};

}  // namespace korvel::signer
