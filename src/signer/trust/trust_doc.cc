/*
 * Checks a proposed trust document against the org's anchor key and its stored chain, then has the
 * anchor key seal it and returns the envelope. Checks that need just the request and the key come
 * first; one transaction then reads the org's handle and rows, and the chain rules are applied to
 * what it read. Sealing and the audit entry come last, so a document refused by these checks leads
 * to neither.
 */
#include "signer/trust/trust_doc.h"

#include "base/gotext.h"
#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"
#include "registry/rules.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"
#include "signer/trust/owner_approval.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct TrustDocDetail {
  std::string approval;
  std::string hash;
  std::string owner;
  std::string controller;
  std::vector<protocol::TrustCA> cas;
  std::string handle;
  std::string display_name;
};
// A field missing from this list would not reach the audit entry's JSON.
BOOST_DESCRIBE_STRUCT(TrustDocDetail, (),
                      (approval, hash, owner, controller, cas, handle, display_name))

}  // namespace

Result<EnvelopeResp> SignTrustDoc(const Service& s, const Context& ctx,
                                  const SignTrustDocReq& req) {
  KORVEL_TRY(s.ready());
  protocol::TrustDoc doc;
  KORVEL_TRY(protocol::DecodeStrict(req.body, protocol::kTrustDocLimit, &doc));
  const OrgID org_id = KORVEL_TRY(requestOrg(req.org));
  auto [ref, pub] = KORVEL_TRY(orgKey(s, ctx, org_id, "anchor"));
  if (doc.org != org_id.Text() || doc.anchor.kid != protocol::Kid(protocol::kAlgEd25519, pub) ||
      doc.pv != 1)
    return Fail("signer: the trust doc isn't for this org's anchor");
  // The kid alone isn't enough: a document can carry the right kid beside other key bytes, so the
  // decoded key is compared too.
  auto anchor = doc.anchor.PublicKey();
  if (!anchor || anchor->Raw != pub)
    return Fail("signer: the trust doc's anchor pub isn't the anchor key");
  if (!doc.display_name.empty()) {
    if (Status st = registry::DisplayNameOK(doc.display_name, doc.handle); !st)
      return Fail("signer: " + st.error().text());
  }

  std::vector<db::SignerTrustDocsRow> docs;
  KORVEL_TRY(s.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    if (!doc.handle.empty()) {
      db::Org org = KORVEL_TRY(db::SignerGetOrg(ctx, tx, org_id));
      if (!registry::ValidHandle(doc.handle) || doc.handle != org.handle)
        return Fail(
            fmt::format("signer: the trust doc's handle {} isn't this org's", Quote(doc.handle)));
    }
    docs = KORVEL_TRY(db::SignerTrustDocs(ctx, tx, org_id));
    return Ok();
  }));
  // Starting at -1 lets epoch 0 pass the test below when there are no rows. With rows 0 and 1
  // highest is 1, so epoch 1 is refused and epoch 3 passes: gaps are allowed.
  int64_t highest = -1;
  // Points into docs, which must stay unchanged until the hash of the current envelope is taken.
  const Bytes* current = nullptr;
  for (const auto& d : docs) {
    highest = std::max(highest, d.epoch);
    if (d.state == TrustDocState::kCurrent) current = &d.envelope;
  }
  if (doc.epoch <= highest)
    return Fail(fmt::format("signer: epoch {} isn't above the highest ({})", doc.epoch, highest));

  std::string approval, owner;
  if (docs.empty()) {
    if (doc.epoch != 0 || doc.prev)
      return Fail("signer: the first trust doc is epoch 0 with no prev");
  } else {
    if (!current || !doc.prev || *doc.prev != protocol::EnvelopeHash(*current))
      return Fail("signer: prev must be the current trust doc");
    owner = KORVEL_TRY(verifyOwner(s, ctx, org_id, req.owner, req.body));
    // verifyOwner refuses a missing approval, so req.owner holds a value here.
    approval = req.owner->id;
  }

  backendSigner signer(s, ctx, org_id, ref, pub);
  protocol::Envelope env = KORVEL_TRY(protocol::Seal(signer, "trust", req.body, false));
  TrustDocDetail detail{.approval = approval,
                        .hash = protocol::BodyHash(req.body),
                        .owner = owner,
                        .controller = doc.controller.id,
                        .cas = doc.cas,
                        .handle = doc.handle,
                        .display_name = doc.display_name};
  // A failed audit write returns from here, so the envelope is handed out only after its entry is
  // written.
  KORVEL_TRY(s.audit(ctx, org_id, "SignTrustDoc", ref, "trust", fmt::format("epoch {}", doc.epoch),
                     requestID(req.request_id), json::RawJson{json::Marshal(detail)}));
  return EnvelopeResp{.envelope = ToBytes(env.Marshal())};
}

}  // namespace korvel::signer
