/*
 * Picks the escrow store the configuration names and hides its type behind EscrowLister, through a
 * template adapter that owns the store and forwards List to it.
 */
#include "control/escrowlister.h"

#include "control/dirorcloud.h"
#include "signer/escrow/blob_escrow.h"
#include "signer/escrow/file_escrow.h"

namespace korvel::control {
namespace escrowlister {

template <class Store>
class Lister final : public EscrowLister {
 public:
  explicit Lister(Store s) : store_(std::move(s)) {}
  Result<std::vector<std::string>> List(const Context& ctx) const override {
    return store_.List(ctx);
  }

 private:
  Store store_;
};

}  // namespace escrowlister

Result<std::shared_ptr<const EscrowLister>> escrowLister(const Config& cfg) {
  // A null pointer in a successful Result means no check is configured, so a caller must test the
  // pointer as well.
  if (!cfg.escrow_check) return nullptr;
  const StoreSection& s = *cfg.escrow_check;
  KORVEL_TRY(
      dirOrCloud("escrow_check", "dir", "container_url", s.dir, s.container_url, s.client_id));
  // Relies on the check above: an empty dir here means container_url is set.
  if (!s.dir.empty())
    return std::make_shared<escrowlister::Lister<signer::FileEscrow>>(signer::FileEscrow(s.dir));
  Result<signer::AzureBlobEscrow> blob =
      signer::NewAzureVaultContainer(s.container_url, s.client_id);
  if (!blob) return Fail(Error::Prefix("escrow_check", blob.error()));
  return std::make_shared<escrowlister::Lister<signer::AzureBlobEscrow>>(std::move(*blob));
}

}  // namespace korvel::control
