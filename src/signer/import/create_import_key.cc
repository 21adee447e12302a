/*
 * Makes an X25519 key pair for an org handle, stores the private half sealed and returns the
 * public half with its ref and kid. The database writes commit before the audit row is written,
 * and an audit failure fails the call.
 */
#include "signer/import/create_import_key.h"

#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "crypto/key.h"
#include "protocol/keys.h"
#include "signer/custody/errors.h"
#include "signer/custody/key.h"
#include "store/db/import_claims.h"

namespace korvel::signer {
namespace {

namespace db = store::db;

struct ImportKeyAudit {
  std::string ref;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(ImportKeyAudit, (), (ref, kid))

}  // namespace

std::string ImportKeySealLabel(std::string_view ref) { return "import-key\n" + std::string(ref); }

Result<ImportKeyResp> CreateImportKey(Service& s, const Context& ctx, const ImportKeyReq& req) {
  KORVEL_TRY(s.ready());
  if (req.handle.empty()) return Fail("signer: an import key is for an org handle");
  if (!s.Sealer) return Fail(CustodyFloor("no data sealer"));
  std::string request_id = requestID(req.request_id);

  crypto::PrivateKey key = KORVEL_TRY(crypto::PrivateKey::Generate(crypto::KeyType::kX25519));
  Bytes priv = key.RawPrivate();
  // Covers every return below, including a failed seal or insert.
  ZeroOnExit wipe(priv);
  ImportKeyResp resp{.ref = "sik_" + HexEncode(RandomBytes(12)),
                     .handle = req.handle,
                     .public_ = key.Public().Raw()};
  resp.kid = protocol::Kid("x25519", resp.public_);
  // The label contains the ref, so the ref has to be chosen first. ImportCA rebuilds the same
  // label from the request's import_ref to unseal.
  Bytes sealed = KORVEL_TRY(s.Sealer->SealData(ctx, ImportKeySealLabel(resp.ref), priv));

  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Superseding comes before the insert, or the new key would be among those superseded. One
    // transaction keeps the old key open if the insert fails.
    KORVEL_TRY(db::SignerSupersedeImportKeys(ctx, tx, req.handle));
    resp.created_at = KORVEL_TRY(db::SignerInsertImportKey(
        ctx, tx,
        {.ref = resp.ref, .handle = req.handle, .public_ = resp.public_, .sealed = sealed}));
    return Ok();
  }));
  json::RawJson detail{json::Marshal(ImportKeyAudit{.ref = resp.ref, .kid = resp.kid})};
  KORVEL_TRY(s.audit(ctx, std::nullopt, "CreateImportKey", "", "import-key", req.handle, request_id,
                     detail));
  return resp;
}

}  // namespace korvel::signer
