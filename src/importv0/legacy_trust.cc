/*
 * Turns a root public key and two URLs into an epoch-1 trust body, and later takes that body back
 * inside a signed envelope. Both entry points fetch the signer's public keys before they open the
 * org transaction, and a refusal inside it leaves through the lambda's status. The body's SHA-256
 * links the two halves: PrepareLegacy inserts a row under it, and ImportSigned finds the row by it
 * and reads the root's key id from there, not from its caller. Preparing again supersedes the
 * earlier row, so an envelope over an older body is refused.
 */
#include "importv0/legacy_trust.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <set>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "importv0/export.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"
#include "signer/rpc/client.h"
#include "signer/trust/public_keys_records.h"
#include "store/db/importv0.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::importv0 {
namespace legacy_trust_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// Audit detail of trust.prepare-legacy. The described member names become the JSON keys, so
// renaming one changes what readers of the audit log find.
struct PrepareDetail {
  std::string body_sha;
  std::string root;
  std::string anchor_next;
  std::vector<std::string> urls;
};
BOOST_DESCRIBE_STRUCT(PrepareDetail, (), (body_sha, root, anchor_next, urls))

struct ImportDetail {
  std::string body_sha;
  std::string root;
};
BOOST_DESCRIBE_STRUCT(ImportDetail, (), (body_sha, root))

// https, or http to 127.0.0.1 or localhost (any port); a host is required.
bool controllerURLOK(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->encoded_host().empty()) return false;
  std::string scheme(u->scheme());
  for (char& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "https") return true;
  const std::string_view host(u->encoded_host().data(), u->encoded_host().size());
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost");
}

Result<signer::PublicKeysResp> publicKeys(const Context& ctx, core::Core& c, std::string_view org) {
  // Tested here and not at the top of PrepareLegacy, so bad inputs are refused first even where no
  // signer is configured.
  if (!c.Signer) return Fail(core::NotBuilt("Signer"));
  signer::PublicKeysResp keys;
  KORVEL_TRY(
      // A text not of the org form names no org whose anchor could be read.
      c.Signer->Call(ctx, "PublicKeys", signer::PublicKeysReq{.org = OrgID::Parse(org)}, &keys));
  return keys;
}

}  // namespace legacy_trust_cc

using namespace legacy_trust_cc;

Result<Prepared> PrepareLegacy(const Context& ctx, core::Core& c, std::string_view org,
                               std::span<const uint8_t> root_pub,
                               const std::vector<std::string>& urls, Time now,
                               std::string_view actor) {
  if (root_pub.size() != 32)
    return Fail(core::Refusef("the v0 root is a 32-byte Ed25519 public key"));
  if (urls.size() != 2)
    return Fail(core::Refusef(
        "the epoch-1 doc names exactly two controller URLs (two Korvel-controlled DNS names)"));
  for (const std::string& u : urls)
    if (!controllerURLOK(u))
      return Fail(core::Refusef("controller URL {} must be https", Quote(u)));
  if (urls[0] == urls[1]) return Fail(core::Refusef("the two controller URLs must differ"));

  signer::PublicKeysResp keys = KORVEL_TRY(publicKeys(ctx, c, org));
  // The anchor is optional; this refusal is what allows keys.anchor->pub to be read below.
  if (!keys.anchor)
    return Fail(core::Refusef("the org has no owner key yet (the import creates it)"));
  if (keys.controller.empty()) return Fail(core::Refusef("the instance has no controller key"));

  const Time expiry = now + std::chrono::hours(24 * 365);
  // The root is the present anchor and the org's own signer key the next one. Both get an empty
  // time, while the controller keys expire after 365 days. not_before lies a minute back, so a
  // reader whose clock is slightly behind still finds the document begun. The CA list is filled
  // inside the transaction.
  protocol::TrustDoc doc{.pv = 1,
                         .org = std::string(org),
                         .epoch = 1,
                         .anchor = protocol::TrustKeyOf("ed25519", root_pub, Time{}),
                         .anchor_next = protocol::TrustKeyOf("ed25519", keys.anchor->pub, Time{}),
                         .controller = {.id = c.ControllerID, .urls = urls},
                         .not_before = FormatRFC3339(now - std::chrono::seconds(60))};
  for (const signer::KeyResp& k : keys.controller)
    doc.controller.keys.push_back(protocol::TrustKeyOf("ed25519", k.pub, expiry));
  const std::string root_kid = protocol::Kid("ed25519", root_pub);

  // Assigned inside the transaction and returned after it: when InOrg fails, the caller gets the
  // error and no half-filled result.
  Prepared out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto v0 = db::TrustPrepV0Orgs(ctx, tx, std::string(org));
    if (!v0 || *v0 == 0) return Fail(core::Refusef("the org isn't a v0 import"));
    auto cur = db::GetCurrentTrustDoc(ctx, tx, tx.Org());
    if (cur)
      return Fail(
          core::Refusef("the org already has a trust doc: the root signs one epoch-1 doc per org "
                        "(decision 129)"));
    // No row is the answer wanted here. Another error is a store failure and goes back unchanged,
    // not read as "no document yet".
    if (!Is(cur.error(), store::kErrNoRows)) return Fail(cur.error());
    std::vector<db::Ca> cas = KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)));
    for (const db::Ca& ca : cas)
      if (ca.origin != "v0" || ca.state != CaState::kActive)
        return Fail(core::Refusef(
            "CA {} isn't the active imported v0 CA: the epoch-1 doc anchors only that",
            ca.ca_sha.substr(0, 12)));
    // The loop ran first, so a foreign or inactive CA is reported by its short hash. This count
    // then catches none at all or several active v0 CAs, and makes cas[0] valid.
    if (cas.size() != 1)
      return Fail(core::Refusef("the org has {} CAs, want the one imported v0 CA", cas.size()));
    doc.cas = {{.ca_sha = cas[0].ca_sha, .state = "active"}};

    // Marshalled once: the stored bytes, both hashes and the base64 text come from this string,
    // because the import compares bytes.
    const std::string body = json::Marshal(doc);
    const std::string b64 = B64UrlEncode(body);
    // Allows 256 bytes for the envelope around the body. A 12096-byte body gives 16128 characters,
    // 16384 in all, and passes; one byte more gives 16386 and is refused.
    if (int64_t size = int64_t(b64.size()) + 256; size > kLegacyEnvelopeCap)
      return Fail(core::Refusef(
          "the epoch-1 envelope would be about {} bytes, over the agent's {}-byte cap", size,
          kLegacyEnvelopeCap));
    out = {.org = std::string(org),
           .body = b64,
           .body_sha = sha(body),
           .body_hash = protocol::BodyHash(body),
           .signing_input = "korvel/1/trust\n",
           .root_kid = root_kid,
           .anchor_next = doc.anchor_next->kid};
    // Comes before the insert in the same transaction. If the insert fails, as it does for a body
    // already recorded, the rollback restores the earlier row to prepared.
    KORVEL_TRY(db::TrustPrepSupersede(ctx, tx, std::string(org)));
    KORVEL_TRY(db::TrustPrepInsert(ctx, tx,
                                   {.org_id = tx.Org(),
                                    .body = ToBytes(body),
                                    .body_sha = out.body_sha,
                                    .root_kid = root_kid}));
    core::Audit(ctx, tx, actor.empty() ? std::string_view("operator:trust") : actor,
                "trust.prepare-legacy", org,
                PrepareDetail{.body_sha = out.body_sha,
                              .root = root_kid,
                              .anchor_next = out.anchor_next,
                              .urls = urls});
    return Ok();
  }));
  return out;
}

Result<int64_t> ImportSigned(const Context& ctx, core::Core& c, std::string_view org,
                             std::span<const uint8_t> envelope, Time now, std::string_view actor) {
  // Parsed before the signer is asked, so text that is no envelope costs no call.
  auto parsed = protocol::ParseTrustDoc(AsText(envelope));
  if (!parsed) return Fail(core::Refusef("not a trust envelope: {}", parsed.error().text()));
  Bytes body = KORVEL_TRY(parsed->env.Body());
  // Hashes the body bytes carried by the envelope, not a new encoding of the parsed document, so
  // even a changed space misses the prepared row.
  const std::string body_sha = sha(AsText(body));

  signer::PublicKeysResp keys = KORVEL_TRY(publicKeys(ctx, c, org));
  std::set<std::string> current;
  for (const signer::KeyResp& k : keys.controller) current.insert(protocol::Kid("ed25519", k.pub));

  int64_t epoch = 0;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // A superseded or already imported row is not found either, so an envelope can be imported
    // once.
    auto row = db::TrustPrepGet(ctx, tx, {.org_id = tx.Org(), .body_sha = body_sha});
    if (!row) {
      if (!Is(row.error(), store::kErrNoRows)) return Fail(row.error());
      return Fail(core::Refusef(
          "the signed body isn't the prepared epoch-1 body (sha {}): sign exactly what "
          "prepare-legacy printed",
          body_sha.substr(0, 16)));
    }
    if (row->body != body)
      return Fail(core::Refusef("the signed body differs from the prepared one"));
    // Pins the root recorded at preparation, so the right body sealed by another key still fails.
    // Evaluate also applies the time limits against now.
    protocol::TrustState pinned{.org = std::string(org), .pinned_anchor = row->root_kid};
    auto ev = pinned.Evaluate(AsText(envelope), now);
    if (!ev)
      return Fail(core::Refusef("the envelope doesn't verify as the root's epoch-1 doc: {}",
                                ev.error().text()));
    const protocol::TrustController& ctl = ev->doc.controller;
    // An empty key list has to be refused here, since the loop below would pass it without
    // checking anything.
    if (ctl.id != c.ControllerID || ctl.keys.empty())
      return Fail(core::Refusef("the doc names controller {}, not this one", ctl.id));
    for (const protocol::TrustKey& k : ctl.keys)
      if (!current.contains(k.kid))
        return Fail(core::Refusef("controller key {} is no longer current: prepare again", k.kid));
    if (auto st = db::InsertTrustDoc(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .epoch = 1,
                                      .envelope = Bytes(envelope.begin(), envelope.end()),
                                      .controller_id = c.ControllerID,
                                      .state = "current"});
        !st)
      return Fail(core::Refusef("epoch 1 is already stored: {}", st.error().text()));
    // The stored document, this mark and the bump commit together. A failure leaves the row
    // prepared, and the same envelope can be tried again.
    KORVEL_TRY(db::TrustPrepMarkImported(ctx, tx, {.org_id = tx.Org(), .body_sha = body_sha}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, actor, "trust.import-signed", "1",
                ImportDetail{.body_sha = body_sha, .root = row->root_kid});
    epoch = ev->doc.epoch;
    return Ok();
  }));
  return epoch;
}

}  // namespace korvel::importv0
