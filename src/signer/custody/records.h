// Key records in the signer's own table, each call one short transaction
// in the scope of one org (or of the instance, for none), so that
// row-level security keeps every org's keys out of every other scope.
// Thread-safe: the store is.
#pragma once

#include <memory>
#include <string_view>

#include "signer/custody/contracts.h"
#include "signer/custody/last_known.h"
#include "store/store.h"

namespace korvel::signer {

class StoreRecords : public KeyRecords, public KeyResealer {
 public:
  explicit StoreRecords(const store::Store* db) : DB(db) {}

  // In the scope of the context's acting org; kErrNoSuchKey when that scope
  // shows no row of the ref.
  Result<KeyRecord> GetKey(const Context& ctx, std::string_view ref) override;
  // In the scope of record.Org.
  Status PutKey(const Context& ctx, const KeyRecord& record) override;
  // "signer: escrow_ref of <ref>: no such record" unless exactly one row changed.
  Status SetEscrowRef(const Context& ctx, const std::optional<OrgID>& org, std::string_view ref,
                      std::string_view escrow_ref) override;
  // Stores backend, sealed and escrow_ref where ref and public key match and
  // the key has no transit path; "signer: re-seal <ref>: no record with that
  // ref and public key" unless exactly one row changed.
  Status ResealKey(const Context& ctx, const KeyRecord& record) override;

  const store::Store* DB;
  // When set, instance keys' records as last read, answered in place of a
  // read that fails with the database unavailable.
  std::shared_ptr<LastKnownKeys> Known;

 private:
  Status scope(const Context& ctx, const std::optional<OrgID>& org,
               const store::TxFunc& work) const;
};

}  // namespace korvel::signer
