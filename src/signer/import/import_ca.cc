/*
 * Checks a CA certificate, opens the sealed private key sent with it and hands the seed to the key
 * backend for the org. ImportCA fills the answer from the certificate, then importChecked compares
 * the org's present CA keys, has spendKeyAndClaim spend the import key and claim the CA key, and
 * unseals. The certificate, the org's keys and the backend's ability to import are checked before
 * the import key is spent; a failure after that commit costs the key, and another run needs a new
 * one. Failures from both stages are audited in one place, in ImportCA.
 */
#include "signer/import/import_ca.h"

#include <fmt/format.h>

#include <boost/core/demangle.hpp>
#include <optional>
#include <typeinfo>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "crypto/key.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/custody/key.h"
#include "signer/import/create_import_key.h"
#include "signer/wrap/wrap.h"
#include "store/db/import_claims.h"
#include "store/db/signer.h"

namespace korvel::signer {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
namespace cert = dadaze::cert;

constexpr std::string_view kOneKeyPerRun = "(one key per import run: korvel signer import-key)";

struct ImportedAudit {
  std::string import_ref;
  std::string origin;
  bool escrowed = false;
};
BOOST_DESCRIBE_STRUCT(ImportedAudit, (), (import_ref, origin, escrowed))

struct RefusedAudit {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(RefusedAudit, (), (error))

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: for "  ab\n" the first is 2 and the last is 3,
  // which gives a length of 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Spends the import key and claims the CA key for the org, in one instance
// transaction. A refusal found here is answered only after the commit, so
// the key stays spent; a database error rolls everything back.
Status spendKeyAndClaim(const Service& s, const Context& ctx, const ImportCAReq& req,
                        const OrgID& org, std::string_view handle, const Bytes& ca_pub,
                        Bytes* sealed_key) {
  // Set inside the transaction but returned after it, because a failed Status from the lambda
  // would roll the spending back. The refusals for an unknown key, a wrong handle, a state other
  // than open and expiry come before SignerUseImportKey, so they leave the key as it was.
  std::optional<Error> refusal;
  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    auto key = db::SignerLockImportKey(ctx, tx, req.import_ref);
    if (!key && Is(key.error(), store::kErrNoRows)) {
      refusal = importRefuse("unknown import key " + Quote(req.import_ref));
      return Ok();
    }
    if (!key) return Fail(key.error());
    if (key->handle != handle) {
      refusal = importRefuse(fmt::format("the import key is for handle {}, not {}",
                                         Quote(key->handle), Quote(handle)));
      return Ok();
    }
    if (key->state != ImportKeyState::kOpen) {
      refusal = importRefuse(fmt::format("the import key is {} {}", key->state, kOneKeyPerRun));
      return Ok();
    }
    // The expiry moment itself is already too late: with now equal to expires_at the comparison is
    // false and the key is refused.
    if (!(s.now() < key->expires_at)) {
      refusal = importRefuse(fmt::format("the import key expired at {} {}",
                                         FormatRFC3339(key->expires_at), kOneKeyPerRun));
      return Ok();
    }
    KORVEL_TRY(db::SignerUseImportKey(ctx, tx, {.ref = key->ref, .used_org = org}));
    *sealed_key = std::move(key->sealed);

    auto owner = db::SignerCAClaimOrg(ctx, tx, ca_pub);
    // A claim already held by this same org is fine and needs no insert. That lets a run succeed
    // with a fresh import key after an earlier one claimed the CA and then failed to open the
    // sealed key.
    if (owner) {
      if (*owner != org.Text())
        refusal =
            importRefuse("this CA key belongs to another org: one v0 CA is imported into one org");
      return Ok();
    }
    if (!Is(owner.error(), store::kErrNoRows)) return Fail(owner.error());
    // Another import may be inserting the same claim right now: its commit
    // makes this insert fail, and only the savepoint keeps the key spent.
    KORVEL_TRY(tx.Exec(ctx, "SAVEPOINT ca_claim"));
    Status claim = db::SignerInsertCAClaim(ctx, tx, {.public_ = ca_pub, .org_id = org});
    if (!claim) {
      KORVEL_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ca_claim"));
      refusal = importRefuse("this CA key is being claimed by another import");
    }
    return Ok();
  }));
  if (refusal) return Fail(*refusal);
  return Ok();
}

// Steps after the answer's certificate fields are filled; every failure
// here is written to the audit by the caller.
Status importChecked(Service& s, const Context& ctx, const ImportCAReq& req,
                     const cert::Certificate& ca, ImportCAResp* resp, bool* already) {
  Result<OrgID> named = requestOrg(req.org);
  if (!named) return Fail(Error::Prefix("org", named.error()));
  const OrgID& org_id = *named;
  db::Org org;
  std::vector<db::SignerOrgKeysByClassRow> cas;
  Status read = s.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    org = KORVEL_TRY(db::SignerGetOrg(ctx, tx, org_id));
    cas = KORVEL_TRY(db::SignerOrgKeysByClass(
        ctx, tx, {.org_id = org_id.Text(), .class_ = std::string(kClassCA)}));
    return Ok();
  });
  if (!read) return Fail(Error::Prefix("org", read.error()));

  for (const auto& k : cas) {
    // Only the public key decides whether this is a repeat, so a different certificate over the
    // same CA key also counts as existing.
    if (k.public_ != ca.PublicKey()) continue;
    // Done before: the import key of this run is spent all the same.
    (void)s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::SignerUseOpenImportKey(
          ctx, tx, {.ref = req.import_ref, .handle = org.handle, .used_org = org_id}));
      return Ok();
    });
    resp->key_ref = k.ref;
    resp->existing = true;
    *already = true;
    return Ok();
  }
  if (!cas.empty())
    return Fail(
        importRefuse("the org already holds a different CA key: an org imports one v0 CA, first"));

  // Asked before spendKeyAndClaim, so that a backend without import support doesn't use up the
  // import key.
  auto* importer = dynamic_cast<KeyImporter*>(s.Backend.get());
  if (!importer) {
    const KeyBackend& backend = *s.Backend;
    return Fail(importRefuse(
        fmt::format("the {} backend can't take in an existing key (the envelope backend can)",
                    boost::core::demangle(typeid(backend).name()))));
  }

  Bytes sealed_key;
  KORVEL_TRY(spendKeyAndClaim(s, ctx, req, org_id, org.handle, ca.PublicKey(), &sealed_key));

  if (!s.Sealer) return Fail(CustodyFloor("no data sealer"));
  // The label must match the one CreateImportKey sealed under, byte for byte: ref "sik_ab" gives
  // "import-key", a newline and "sik_ab".
  auto opened = s.Sealer->UnsealData(ctx, ImportKeySealLabel(req.import_ref), sealed_key);
  if (!opened) return Fail(Error::Prefix("signer: unseal import key", opened.error()));
  Bytes priv = std::move(*opened);
  ZeroOnExit wipe_priv(priv);
  if (!crypto::PrivateKey::X25519(priv))
    return Fail("signer: the import key isn't an X25519 private key");

  // The label takes both the import ref and the CA's fingerprint, so ca_sha has to be in the
  // answer before this point; ImportCA sets it.
  auto material = Unwrap(priv, ImportCALabel(req.import_ref, resp->ca_sha), req.sealed);
  if (!material)
    return Fail(importRefuse("the sealed key doesn't open for this import key and CA"));
  Bytes opened_material = std::move(*material);
  ZeroOnExit wipe_material(opened_material);

  Bytes seed = KORVEL_TRY(caSeed(opened_material, ca));
  ZeroOnExit wipe_seed(seed);
  auto [ref, pub] = KORVEL_TRY(importer->ImportKey(WithOrg(ctx, org_id), kClassCA, org_id, seed));
  // The backend reports the public key it recorded, and the answer gets its key_ref only if that
  // is the certificate's key.
  if (pub != ca.PublicKey()) return Fail(importRefuse("the recorded key doesn't match the CA"));
  resp->key_ref = ref;
  return Ok();
}

}  // namespace

Error importRefuse(std::string_view reason) { return Error::Wrap(kErrImportRefused, reason); }

Result<Bytes> caSeed(std::span<const uint8_t> material, const cert::Certificate& ca) {
  std::string_view text = AsText(material);
  Bytes key;
  ZeroOnExit wipe_key(key);
  // Trimming serves only to recognise a PEM with space around it. Raw material is copied untrimmed
  // below, because a key byte may happen to equal a space or newline.
  if (Trim(text).starts_with("-----BEGIN")) {
    auto pem = cert::ParseSigningKeyPEM(text);
    if (!pem) return Fail(importRefuse("the CA key PEM: " + pem.error().text()));
    // Moved into key ahead of the curve check, so wipe_key covers the refusal as well.
    key = std::move(pem->key.key);
    if (pem->key.curve != cert::Curve::kCurve25519)
      return Fail(importRefuse("the CA key isn't Curve25519"));
  } else {
    key.assign(material.begin(), material.end());
  }
  if (key.size() != 32 && key.size() != 64)
    return Fail(importRefuse(fmt::format("the CA key is {} bytes", key.size())));
  // Of 64 bytes, 0 to 31 become the seed and 32 to 63 are left out; the check below works from the
  // seed alone.
  Bytes seed(key.begin(), key.begin() + 32);
  if (!crypto::PrivateKey::Ed25519(seed) || !ca.VerifyPrivateKey(cert::Curve::kCurve25519, seed)) {
    // No guard covers seed, since on success it goes to the caller, so the refusal path clears it
    // by hand.
    zero(seed);
    return Fail(importRefuse("the key isn't this CA's key"));
  }
  return seed;
}

Result<ImportCAResp> ImportCA(Service& s, const Context& ctx, const ImportCAReq& req) {
  KORVEL_TRY(s.ready());
  std::string request_id = requestID(req.request_id);
  ImportCAResp resp;
  bool already = false;

  // The checks sit in a lambda so that each early return lands in the single audit step below.
  auto checked = [&]() -> Status {
    auto parsed = cert::ParsePEM(req.ca_pem);
    if (!parsed) return Fail(importRefuse("ca.crt: " + parsed.error().text()));
    const cert::Certificate& ca = parsed->cert;
    if (!ca.IsCA() || ca.GetCurve() != cert::Curve::kCurve25519)
      return Fail(importRefuse("ca.crt isn't a Curve25519 CA"));
    // The signature is checked against the certificate's own public key, so a CA signed by another
    // CA is refused.
    if (!ca.CheckSignature(ca.PublicKey())) return Fail(importRefuse("ca.crt isn't self-signed"));
    if (ca.NotAfter() < s.now())
      return Fail(importRefuse("ca.crt expired at " + FormatRFC3339(ca.NotAfter())));
    // These fields come from the parsed certificate; pem is marshalled anew and isn't a copy of
    // the request's text.
    resp.ca_sha = ca.Fingerprint();
    resp.pem = ca.MarshalPEM();
    resp.networks = ca.Networks();
    resp.not_before = ca.NotBefore();
    resp.not_after = ca.NotAfter();
    resp.version = ca.Version();
    return importChecked(s, ctx, req, ca, &resp, &already);
  };

  Status st = checked();
  if (!st) {
    // A failure to write this row is dropped, and the caller still gets the original error.
    json::RawJson detail{json::Marshal(RefusedAudit{.error = st.error().text()})};
    (void)s.audit(ctx, req.org, "ImportCA.refused", "", "ca", ids::OrEmpty(req.org), request_id,
                  detail);
    return Fail(st.error());
  }
  // A repeat import took in no key, so it returns without an ImportCA row.
  if (already) return resp;
  json::RawJson detail{
      json::Marshal(ImportedAudit{.import_ref = req.import_ref, .origin = "v0", .escrowed = true})};
  KORVEL_TRY(
      s.audit(ctx, req.org, "ImportCA", resp.key_ref, "ca", resp.ca_sha, request_id, detail));
  return resp;
}

}  // namespace korvel::signer
