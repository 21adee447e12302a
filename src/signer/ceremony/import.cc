/*
 * Restores an escrowed key into the envelope backend from a bundle made offline. ImportRequest
 * comes first and hands out a fresh transport key; a bundle sealed to that key later goes through
 * openBundle, which checks its public fields, unseals the seed and matches it to the public key,
 * and then importOpened, which stores the key and audits it. CA, controller and allocator keys are
 * also pinned, that is, compared with what the database or the signed delegations already say
 * about them. The plain seed lives only in memory here and is wiped by whoever holds it last.
 */
#include "signer/ceremony/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dadaze/cert/cert.h"
#include "protocol/keys.h"
#include "registry/delegation.h"
#include "signer/ceremony/offline.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/custody/escrow_object.h"
#include "signer/instance_keys.h"
#include "signer/tpm/kek.h"
#include "signer/wrap/wrap.h"
#include "store/db/instance.h"
#include "store/db/registry.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

constexpr const char* kNotEnvelope = "signer: import is for the envelope backend";

// The CA pin: the bundle's key must be the public key of the org's CA row
// that names its ref.
Status pinCA(Service& s, const Context& ctx, const struct ImportBundle& b) {
  // The org is needed first because the CA rows are read in that org's own database scope.
  if (b.org.empty()) return Fail("a CA key bundle names no org");
  std::vector<db::Ca> cas;
  KORVEL_TRY(s.DB->InOrg(ctx, b.org.Text(), [&](store::Tx& tx) -> Status {
    cas = KORVEL_TRY(db::SignerListCAs(ctx, tx, tx.Org()));
    return Ok();
  }));
  auto it = std::find_if(cas.begin(), cas.end(),
                         [&](const db::Ca& ca) { return ca.signer_key_ref == b.ref; });
  if (it == cas.end())
    return Fail(fmt::format(
        "org {} has no CA with key ref {}: import the org's state first (korvel org import)",
        b.org.Text(), b.ref));
  Result<dadaze::cert::FromPEM> cert = dadaze::cert::ParsePEM(it->pem);
  if (!cert) return Fail(Error::Prefix(fmt::format("the org's CA {}", b.ref), cert.error()));
  // This compares public halves only; that the sealed seed belongs to b.public_ is checked later,
  // in openBundle.
  if (cert->cert.PublicKey() != b.public_)
    return Fail(
        fmt::format("the bundle's key for {} isn't the key of the org's CA cert: refusing", b.ref));
  return Ok();
}

}  // namespace

// Null when the backend is of another kind, which callers turn into kNotEnvelope. The pointer is
// borrowed: s.Backend keeps the ownership.
Envelope* envelopeBackend(const Service& s) { return dynamic_cast<Envelope*>(s.Backend.get()); }

// Pins an instance key to up to three sources: the stored key rows, the instance's controller_kids
// and the root-signed delegations. Each source that applies and has data must agree, and at least
// one must exist. For example, a controller bundle that matches the stored row is still refused
// when controller_kids is filled and lacks its kid.
Status pinInstance(Service& s, const Context& ctx, const struct ImportBundle& b) {
  if (!b.org.empty()) return Fail(fmt::format("a {} key bundle names an org", b.class_));
  std::string kid = protocol::Kid(protocol::kAlgEd25519, b.public_);

  std::vector<db::SignerInstanceKeysByClassRow> rows;
  std::optional<db::GetInstanceRow> instance;
  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::SignerInstanceKeysByClass(ctx, tx, b.class_));
    // Only a controller key needs the instance row. A missing row is no error, it just leaves one
    // source fewer to pin to; other database errors end the import.
    if (b.class_ == kClassController) {
      Result<db::GetInstanceRow> row = db::GetInstance(ctx, tx);
      if (row)
        instance = std::move(*row);
      else if (!Is(row.error(), store::kErrNoRows))
        return Fail(row.error());
    }
    return Ok();
  }));

  bool pinned = false;
  if (!rows.empty()) {
    // Only the last row counts, so this relies on the order the query returns. With rows for key A
    // and then key B, a bundle for A is refused.
    const db::SignerInstanceKeysByClassRow& newest = rows.back();
    if (newest.ref != b.ref || newest.public_ != b.public_)
      return Fail(
          fmt::format("the bundle's {} key ({}, kid {}) isn't this instance's {} key {}: "
                      "refusing",
                      b.class_, b.ref, kid, b.class_, newest.ref));
    pinned = true;
  }
  // An empty controller_kids neither refuses the key nor pins it.
  if (b.class_ == kClassController && instance && !instance->controller_kids.empty()) {
    const std::vector<std::string>& kids = instance->controller_kids;
    if (std::find(kids.begin(), kids.end(), kid) == kids.end())
      return Fail(fmt::format(
          "the bundle's controller key (kid {}) isn't in this instance's controller_kids: refusing",
          kid));
    pinned = true;
  }
  if (b.class_ == kClassAllocator && s.Alloc && !s.Alloc->Delegations.empty()) {
    // A delegation that doesn't verify through the root names nothing.
    std::vector<std::string> rollovers;
    for (const Bytes& r : s.Alloc->Rollovers) rollovers.emplace_back(AsText(r));
    bool named = false;
    for (const Bytes& d : s.Alloc->Delegations) {
      // A failed verification skips to the next delegation instead of ending the import; one
      // verified delegation naming the kid is enough.
      Result<registry::VerifiedDelegation> v =
          registry::VerifyDelegationChain(s.Alloc->Root, rollovers, AsText(d));
      if (v && v->D.allocator_kid == kid) {
        named = true;
        break;
      }
    }
    if (!named)
      return Fail(fmt::format(
          "the bundle's allocator key (kid {}) isn't the one the root-signed delegation names: "
          "refusing",
          kid));
    pinned = true;
  }
  // Reached with pinned still false when no source had data, as on an empty database. Accepting
  // the key then would mean taking the bundle's own word for it.
  if (!pinned)
    return Fail(
        fmt::format("the bundle's {} key (kid {}) has nothing to pin it to (no surviving "
                    "row, delegation or controller_kids): restore the database first",
                    b.class_, kid));
  return Ok();
}

Status pinImport(Service& s, const Context& ctx, const struct ImportBundle& b) {
  if (b.class_ == kClassCA) return pinCA(s, ctx, b);
  if (b.class_ == kClassController || b.class_ == kClassAllocator) return pinInstance(s, ctx, b);
  if (b.class_ == kClassAnchor) return Ok();
  // checkEscrowedRef has refused every other class before a pin is asked.
  return Fail(fmt::format("class {} is never escrowed", b.class_));
}

// The order matters: ref, class and pin are judged on the bundle's readable fields before the
// transport key is opened, so a bundle refused there never has its seed unsealed. On success the
// caller owns the plain seed and must wipe it.
Result<Bytes> openBundle(Service& s, const Context& ctx, const struct ImportBundle& b) {
  KORVEL_TRY(s.ready());
  Envelope* env = envelopeBackend(s);
  if (!env) return Fail(kNotEnvelope);
  KORVEL_TRY(checkEscrowedRef(b.ref, b.class_));
  KORVEL_TRY(pinImport(s, ctx, b));
  if (!env->KEK) return Fail(CustodyFloor("no TPM-sealed KEK configured"));
  Bytes transport = KORVEL_TRY(env->KEK->openTransport(kTransportImport, b.transport_pub));
  // Covers every return below, the failing ones included.
  ZeroOnExit wipe_transport(transport);
  Result<Bytes> opened = Unwrap(transport, ImportLabel(b.ref, b.class_, b.org), b.sealed);
  if (!opened) return Fail(Error::Prefix("open the import bundle", opened.error()));
  Bytes seed = std::move(*opened);
  // The label above is built from ref, class and org but not from the public key, so this is where
  // the seed is tied to b.public_. The failure path wipes the seed by hand, since on success the
  // buffer goes on to the caller.
  if (Status st = checkSeed(seed, b.public_); !st) {
    zero(seed);
    return Fail(st.error());
  }
  return seed;
}

// Does no pinning or seed check of its own: it expects a bundle that openBundle accepted and the
// seed it returned. The seed is only borrowed, and wiping it stays with the caller.
Result<KeyResp> importOpened(Service& s, const Context& ctx, const struct ImportBundle& b,
                             std::span<const uint8_t> seed) {
  Envelope* env = envelopeBackend(s);
  if (!env) return Fail(kNotEnvelope);
  EscrowObject obj{.v = 1, .ref = b.ref, .class_ = b.class_, .org = b.org, .public_ = b.public_};
  KORVEL_TRY(env->ImportEscrowed(ctx, obj, seed));
  // The bundle's org is of its form: ImportEscrowed refused any other text.
  const std::optional<OrgID> org = KORVEL_TRY(ScopeOrg(b.org));
  // The key is stored; a lost audit row does not undo that.
  (void)s.audit(ctx, org, "ImportKey", b.ref, b.class_, "escrow restore (import bundle)",
                requestID(""), json::RawJson{});
  return MakeKeyResp(b.ref, b.public_);
}

// The function shares its name with the record and hides it, hence the "struct" wherever the type
// is meant; ImportBundle below is the same case.
Result<struct ImportRequest> ImportRequest(Service& s, const Context&) {
  Envelope* env = envelopeBackend(s);
  if (!env) return Fail(kNotEnvelope);
  if (!env->KEK) return Fail(CustodyFloor("no TPM-sealed KEK configured"));
  Bytes pub = KORVEL_TRY(env->KEK->newTransport(kTransportImport));
  struct ImportRequest req {
    .v = 1, .type = std::string(kImportRequestType), .controller_id = s.Cfg.ControllerID,
    .transport_pub = std::move(pub)
  };
  return req;
}

Result<KeyResp> ImportBundle(Service& s, const Context& ctx, const struct ImportBundle& b) {
  Bytes seed = KORVEL_TRY(openBundle(s, ctx, b));
  // Set up before importOpened runs, so the seed is wiped whether storing the key works or fails.
  ZeroOnExit wipe(seed);
  return importOpened(s, ctx, b, seed);
}

}  // namespace korvel::signer
