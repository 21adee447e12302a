/*
 * Keeps copies of instance keys in two independent maps under one mutex, each entry replaced by
 * the latest one remembered.
 */
#include "signer/custody/last_known.h"

namespace korvel::signer {

void LastKnownKeys::RememberNewest(std::string_view key_class, const KeyRef& ref,
                                   const Bytes& pub) {
  MutexLock lock(mu_);
  newest_.insert_or_assign(std::string(key_class), std::pair{ref, pub});
}

// Returns a copy, so the caller holds nothing that a later update could change.
std::optional<std::pair<KeyRef, Bytes>> LastKnownKeys::Newest(std::string_view key_class) const {
  MutexLock lock(mu_);
  auto it = newest_.find(key_class);
  if (it == newest_.end()) return std::nullopt;
  return it->second;
}

void LastKnownKeys::RememberRecord(const KeyRecord& record) {
  // Org keys are dropped here, so Record can't return one.
  if (record.Org) return;
  MutexLock lock(mu_);
  records_.insert_or_assign(record.Ref, record);
}

std::optional<KeyRecord> LastKnownKeys::Record(std::string_view ref) const {
  MutexLock lock(mu_);
  auto it = records_.find(ref);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::signer
