/*
 * Builds an org's hash-linked registry statements and takes them through approval, signing and
 * submission. RegisterOrg and ZoneDS build envelopes and hand them to requestStatements, which
 * files them in the detail of an Owner approval. Later FinishStatements loads that detail, and
 * submitApproved sends the envelopes through signAndSubmit and records the outcome. caStatement
 * and caRetireStatement only build an envelope and leave the rest to their caller. Each body names
 * the hash of the one before it, so neither content nor order can change once the approval is
 * filed.
 */
#include "core/registry/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/config/registry_config.h"
#include "core/registry/nat.h"
#include "core/registry/registry.h"
#include "core/registry/zone.h"
#include "core/service/audit.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "registry/payloads.h"
#include "registry/proof.h"
#include "registry/rules.h"
#include "registry/statement.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/public_keys_records.h"
#include "signer/trust/statement_records.h"
#include "store/conn.h"
#include "store/db/access.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/db/registry_held.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::pendingStatements);
KORVEL_JSON_LOCAL(korvel::signer::SignStatementReq);

namespace korvel::core {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kPurposeRegister = "registry:register";
constexpr std::string_view kPurposeZoneDS = "registry:zone-ds";

// The detail of the "registry.submit" audit record.
struct submitDetail {
  int64_t statements = 0;
};
BOOST_DESCRIBE_STRUCT(submitDetail, (), (statements))

std::string approveCommand(std::string_view org, std::string_view id) {
  // <passkey> is literal text for the reader to replace; only the org and the approval id are
  // filled in.
  return fmt::format("korvel approval approve --org {} --id {} --assertion <passkey>", org, id);
}

std::vector<std::string> prefixTexts(const std::vector<IPPrefix>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const IPPrefix& p : list) out.push_back(p.String());
  return out;
}

// What registration reads of the org inside its one transaction.
struct orgFacts {
  store::db::Org org;
  store::db::Ca ca;
  store::db::GetCurrentTrustDocRow trust;
};

// The three rows are read in one transaction so that the CA and trust document go with the org row
// they are published beside.
Result<orgFacts> readOrgFacts(Core& c, const Context& ctx, const OrgID& org_id) {
  orgFacts f;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    f.org = KORVEL_TRY(store::db::GetOrg(ctx, tx, org_id));
    Result<store::db::Ca> ca = store::db::GetActiveCA(ctx, tx, org_id);
    // A missing CA is a state the org can be in, so it becomes a refusal with a readable reason.
    // Other database errors pass through unchanged on the next line.
    if (!ca && Is(ca.error(), store::kErrNoRows)) return Fail(Refusef("the org has no active CA"));
    f.ca = KORVEL_TRY(std::move(ca));
    f.trust = KORVEL_TRY(store::db::GetCurrentTrustDoc(ctx, tx, org_id));
    return Ok();
  }));
  return f;
}

// A configured list is used whole. Otherwise two names are made from the suffix: "dns.test" gives
// ns1.dns.test and ns2.dns.test.
std::vector<std::string> nameServers(const Core& c) {
  if (!c.DNS->NS.empty()) return c.DNS->NS;
  return {"ns1." + c.DNS->Suffix, "ns2." + c.DNS->Suffix};
}

// One statement chained from the org's head.
Bytes chained(const OrgID& org_id, const ChainHead& head, std::string_view type,
              std::string payload, Time now) {
  // nextStatement moves the pair it is given, so it works on copies and the caller's head stays as
  // read. Callers check head.org first; a head without an org would start a new chain here.
  int64_t oseq = head.oseq;
  std::string prev = head.last_hash;
  return nextStatement(org_id, type, std::move(payload), oseq, prev, now);
}

}  // namespace

Result<ChainHead> orgChainHead(Core& c, const Context& ctx, const OrgID& org_id) {
  std::shared_ptr<const registry::State> s = KORVEL_TRY(RegistryState(c, ctx));
  ChainHead head;
  // An org the held copy doesn't know isn't an error: the head keeps its defaults, and callers
  // tell the cases apart by head.org.
  if (const registry::OrgState* o = s->Org(org_id)) {
    head.oseq = o->oseq;
    head.last_hash = o->last_hash;
    // A copy, so the head stays valid after the shared state is released.
    head.org = *o;
  }
  return head;
}

Bytes nextStatement(const OrgID& org_id, std::string_view type, std::string payload_json,
                    int64_t& oseq, std::string& prev, Time ts) {
  registry::Statement st{.type = std::string(type),
                         .org = std::string(org_id),
                         .ts = FormatRFC3339(ts),
                         .payload = {std::move(payload_json)}};
  // An empty prev decides that this is the first statement, whatever oseq holds. Starting from (0,
  // ""), the first call gives oseq 0 without oprev, and the second gives oseq 1 with oprev set to
  // the first one's hash.
  if (prev.empty()) {
    oseq = 0;
  } else {
    oseq += 1;
    st.oprev = prev;
  }
  st.oseq = oseq;
  std::string body = registry::NewStatementBody(std::move(st));
  // The hash covers the body and not the envelope, so signatures added later leave the links
  // between statements intact.
  prev = registry::Hash(body);
  return ToBytes(registry::NewStatementEnvelope(body).Marshal());
}

Result<OwnerApprovalReq> RegisterOrg(Core& c, const Context& ctx, const OrgID& org_id,
                                     std::string_view actor) {
  KORVEL_TRY(c.Registry->Configured());
  // Syncing first lets the check below find an org whose statements aren't in the held copy yet. A
  // missing registry is tolerated at this step; any other sync error stops the registration.
  if (Result<int64_t> synced = SyncRegistry(c, ctx); !synced && !Is(synced.error(), kErrNoRegistry))
    return Fail(synced.error());
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org_id));
  // The statements below start at oseq 0, which an org that already has a chain can't use again.
  if (head.org) return Fail(Error::Wrap(kErrConflict, "the org is already registered"));

  signer::PublicKeysResp keys;
  // Only public keys are needed to build the statements; the signer is asked to sign once the
  // approval is finished.
  KORVEL_TRY(c.Signer->Call(ctx, "PublicKeys", signer::PublicKeysReq{.org = org_id}, &keys));
  if (!keys.anchor) return Fail(Refusef("the org has no anchor key"));
  orgFacts f = KORVEL_TRY(readOrgFacts(c, ctx, org_id));

  // Taken once, so all the statements of this registration carry the same timestamp.
  const Time now = Clock(c);
  const std::string kid = protocol::Kid("ed25519", keys.anchor->pub);
  std::string display = f.org.display_name;
  // A display name the registry's rules don't accept is replaced by the handle in the statement
  // instead of failing the registration.
  if (!registry::DisplayNameOK(display, f.org.handle)) display = f.org.handle;

  int64_t oseq = 0;
  std::string prev;
  std::vector<Bytes> envelopes;
  // Each call advances oseq and prev, so the order of the calls is the order of the chain: org 0,
  // allocation 1, CA 2, controller 3, zone 4 and, when present, the NAT allocation 5.
  auto add = [&](std::string_view type, std::string payload) {
    envelopes.push_back(nextStatement(org_id, type, std::move(payload), oseq, prev, now));
  };
  // The anchor key is both the owner and the sole policy key. The same kid has to appear in both
  // places, and k = 1 needs just that key.
  add(registry::kTypeOrg,
      json::Marshal(registry::OrgPayload{
          .handle = f.org.handle,
          .display_name = display,
          .owner = {.kid = kid, .alg = "ed25519", .pub = B64UrlEncode(keys.anchor->pub)},
          .policy = {.k = 1, .keys = {kid}}}));
  add(registry::kTypeAllocation,
      json::Marshal(registry::AllocationPayload{f.org.v6_prefix.String()}));
  add(registry::kTypeCA,
      json::Marshal(registry::CAPayload{.ca_sha = f.ca.ca_sha,
                                        .curve = "CURVE25519",
                                        .networks = prefixTexts(f.ca.networks),
                                        .not_after = FormatRFC3339(f.ca.not_after),
                                        .pem = f.ca.pem}));
  // The epoch and the hash come from the same trust row, so the statement pins one exact trust
  // document by its envelope.
  add(registry::kTypeController,
      json::Marshal(registry::ControllerPayload{.urls = c.URLs,
                                                .epoch = f.trust.epoch,
                                                .hash = protocol::EnvelopeHash(f.trust.envelope)}));
  // The row stays "pending" until submitApproved marks the org's pending zones as registered.
  std::string zone = KORVEL_TRY(EnsureZone(c, ctx, org_id, "pending"));
  add(registry::kTypeZone,
      json::Marshal(registry::ZonePayload{.zone = zone, .ns = nameServers(c), .ds = ""}));
  // Optional throughout: if the state can't be read or no prefix is proposed, the registration
  // goes ahead without this statement. Being last in the chain, its absence changes no other
  // statement.
  if (natAllocationsOn(c)) {
    if (auto s = RegistryState(c, ctx)) {
      if (Result<IPPrefix> nat = registry::ProposeNATAllocation(**s))
        add(registry::kTypeNATAllocation,
            json::Marshal(registry::NATAllocationPayload{nat->String()}));
    }
  }
  return requestStatements(c, ctx, org_id, actor, kPurposeRegister, envelopes);
}

Result<OwnerApprovalReq> ZoneDS(Core& c, const Context& ctx, const OrgID& org_id,
                                std::string_view actor) {
  KORVEL_TRY(c.Registry->Configured());
  if (!c.DNS->Publisher) return Fail(Refusef("this instance has no Korvel DNS publisher"));
  // Unlike in RegisterOrg, every sync error stops here, because the new statement must follow the
  // org's current head.
  KORVEL_TRY(SyncRegistry(c, ctx));
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org_id));
  if (!head.org || !head.org->zone) return Fail(Refusef("the org isn't registered with a zone"));
  const registry::ZonePayload& registered = *head.org->zone;

  std::vector<std::string> records =
      KORVEL_TRY(c.DNS->Publisher->ZoneDS(ctx, org_id, registered.zone));
  std::string ds;
  // Records are joined by newlines with none at the end: two records A and B give "A\nB". The
  // comparison below is on this text, so the same records in another order count as a change.
  for (size_t i = 0; i < records.size(); ++i) ds += (i ? "\n" : "") + records[i];
  if (ds == registered.ds)
    return Fail(Error::Wrap(kErrConflict, "the registry already carries this DS"));

  // The zone name and name servers are taken over from the registered statement, not from the
  // present configuration, so the new one differs only in its DS.
  Bytes env = chained(
      org_id, head, registry::kTypeZone,
      json::Marshal(registry::ZonePayload{.zone = registered.zone, .ns = registered.ns, .ds = ds}),
      Clock(c));
  OwnerApprovalReq req =
      KORVEL_TRY(requestStatements(c, ctx, org_id, actor, kPurposeZoneDS, {std::move(env)}));
  // Replaces the hint that requestStatements set, which names the register command.
  req.next = approveCommand(org_id, req.approval.id) + "; then korvel org zone-ds --org " +
             std::string(org_id) + " --approval " + req.approval.id;
  return req;
}

Result<OwnerApprovalReq> requestStatements(Core& c, const Context& ctx, const OrgID& org_id,
                                           std::string_view actor, std::string_view purpose,
                                           const std::vector<Bytes>& envelopes) {
  std::vector<Bytes> bodies;
  bodies.reserve(envelopes.size());
  // The Owner approves the bodies. All envelopes are parsed before anything is written, so a
  // malformed one leaves the org's state as it was.
  for (const Bytes& env : envelopes)
    bodies.push_back(KORVEL_TRY(registry::ParseStatement(env)).Body);
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(store::db::SetOrgRegistryPending(ctx, tx, org_id));
    return Ok();
  }));
  // The whole envelopes are kept, because finishing the approval has nothing else to sign and
  // submit from.
  pendingStatements detail{.envelopes = envelopes, .purpose = std::string(purpose)};
  OwnerApprovalReq req = KORVEL_TRY(
      requestOwnerApproval(c, ctx, org_id, actor, purpose, json::Marshal(detail), nullptr, bodies));
  req.next = approveCommand(org_id, req.approval.id) + "; then korvel org register --org " +
             std::string(org_id) + " --approval " + req.approval.id;
  return req;
}

Result<int64_t> FinishStatements(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view approval_id, std::string_view actor,
                                 int64_t* submitted) {
  // Set before the first step that can fail, so an approval that can't be loaded reports 0.
  if (submitted) *submitted = 0;
  LoadedOwnerApproval loaded = KORVEL_TRY(OwnerApprovalFor(c, ctx, org_id, approval_id));
  pendingStatements detail;
  // Approvals for other purposes reach this point as a detail that doesn't decode or holds no
  // envelopes; both are refused before anything is sent.
  if (!json::Unmarshal(loaded.detail.text, &detail) || detail.envelopes.empty())
    return Fail(Refusef("approval {} isn't a registry request", approval_id));
  // The default detail_key "envelopes" is used here. It must stay equal to the name of the
  // pendingStatements field, since signed envelopes are written back under that key.
  return submitApproved(c, ctx, org_id, approval_id, actor, loaded.approval, detail.envelopes,
                        submitted);
}

Status signAndSubmit(Core& c, const Context& ctx, const OrgID& org_id,
                     const auth::OwnerApproval& owner, const std::vector<Bytes>& envelopes,
                     std::string_view detail_key, const std::function<Error(const Error&)>& refused,
                     int64_t* submitted) {
  int64_t n = 0;
  if (submitted) *submitted = 0;
  // Comes before the signer check, so an empty list succeeds even where no signer is configured.
  if (envelopes.empty()) return Ok();
  if (!c.Signer) return Fail(Refusef("no signer is configured here"));
  // Read once: a statement an earlier attempt submitted is in the held copy
  // already (each submit syncs it in).
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org_id));
  for (size_t i = 0; i < envelopes.size(); ++i) {
    const Bytes& env = envelopes[i];
    // The hash is the body's, so it is the same for the signed and the unsigned envelope. Say the
    // submit of the second of three statements failed: on the next run the first is listed and
    // skipped, the second already has its signature and is only submitted, and the third is
    // signed, kept and submitted.
    registry::Parsed p = KORVEL_TRY(registry::ParseStatement(env));
    bool listed =
        head.org && std::ranges::find(head.org->statements, p.Hash) != head.org->statements.end();
    if (!listed && p.Env.sigs && !p.Env.sigs->empty()) {
      // Signed by an earlier attempt whose submit failed.
      KORVEL_TRY(SubmitStatement(c, ctx, AsText(env)));
    } else if (!listed) {
      signer::EnvelopeResp signed_env;
      Status st = c.Signer->Call(
          ctx, "SignStatement",
          signer::SignStatementReq{.org = org_id, .envelope = env, .owner = owner}, &signed_env);
      // Only the signer's error goes through refused; errors from the database or from
      // SubmitStatement return as they are.
      if (!st) return Fail(refused(st.error()));
      // Kept in a transaction of its own before the submit, so a failed submit can't lose the
      // signature. i is the place in the detail's list, so envelopes must arrive in the order they
      // are stored there.
      KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
        KORVEL_TRY(
            store::db::KeepSignedStatement(ctx, tx,
                                           {.org_id = org_id,
                                            .id = owner.id,
                                            .key = std::string(detail_key),
                                            .index = std::to_string(i),
                                            .envelope_json = json::Marshal(signed_env.envelope)}));
        return Ok();
      }));
      KORVEL_TRY(SubmitStatement(c, ctx, AsText(signed_env.envelope)));
    }
    // Skipped statements count as well: n is how many the registry holds, not how many this run
    // sent. It is published after each one, so an error in the next leaves the right number.
    n += 1;
    if (submitted) *submitted = n;
  }
  return Ok();
}

Result<int64_t> submitApproved(Core& c, const Context& ctx, const OrgID& org_id,
                               std::string_view approval_id, std::string_view actor,
                               const auth::OwnerApproval& owner,
                               const std::vector<Bytes>& envelopes, int64_t* submitted,
                               std::string_view detail_key) {
  int64_t n = 0;
  if (submitted) *submitted = 0;
  // Parsed in full before anything is sent, so a malformed envelope anywhere in the list stops the
  // run with nothing submitted. The NAT allocations are kept for the final transaction.
  std::vector<registry::Parsed> nat;
  for (const Bytes& env : envelopes) {
    registry::Parsed p = KORVEL_TRY(registry::ParseStatement(env));
    if (p.St.type == registry::kTypeNATAllocation) nat.push_back(std::move(p));
  }
  // Checked again because the approval may have been filed while NAT allocations were on. If they
  // are off now, none of the statements goes out, the other types included.
  if (!nat.empty()) KORVEL_TRY(natAllocationsOn(c));
  Status sent = signAndSubmit(
      c, ctx, org_id, owner, envelopes, detail_key,
      [](const Error& e) {
        // Joining both errors lets Is match kErrRefused as well as the signer's own error, while
        // the text reads as an ordinary refusal.
        return Error::Wrapped(kErrRefused.text() + ": " + e.text(), Error::Join({kErrRefused, e}));
      },
      &n);
  // Must come before the error return below, so that a caller learns how far a partial run got.
  if (submitted) *submitted = n;
  KORVEL_TRY(sent);

  // Reached only when every statement is with the registry. After a failure the approval hasn't
  // been marked used here, so the same one can be finished again. The org's state, its zones, the
  // used approval, the NAT prefixes and the audit record change together or not at all.
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(store::db::SetOrgRegistered(ctx, tx, org_id));
    KORVEL_TRY(store::db::SetPendingZonesRegistered(ctx, tx, org_id));
    KORVEL_TRY(store::db::UseApproval(ctx, tx, {.org_id = org_id, .id = std::string(approval_id)}));
    for (const registry::Parsed& p : nat) KORVEL_TRY(recordSubmittedNATPrefix(ctx, tx, org_id, p));
    Audit(ctx, tx, actor, "registry.submit", approval_id, submitDetail{.statements = n});
    return Ok();
  }));
  return n;
}

Result<std::optional<Bytes>> caStatement(Core& c, const Context& ctx, const OrgID& org_id,
                                         const signer::CreateCAResp& ca) {
  // An empty optional is a success with nothing to file, so callers must check it apart from the
  // error.
  if (!c.Registry->Configured()) return std::optional<Bytes>();
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org_id));
  if (!head.org) return std::optional<Bytes>();
  // Carries the same fields as the CA statement RegisterOrg builds, here from the signer's answer
  // instead of the database row.
  return std::optional<Bytes>(
      chained(org_id, head, registry::kTypeCA,
              json::Marshal(registry::CAPayload{.ca_sha = ca.ca_sha,
                                                .curve = "CURVE25519",
                                                .networks = prefixTexts(ca.networks),
                                                .not_after = FormatRFC3339(ca.not_after),
                                                .pem = ca.pem}),
              Clock(c)));
}

Result<std::optional<Bytes>> caRetireStatement(Core& c, const Context& ctx, const OrgID& org_id,
                                               std::string_view ca_sha) {
  if (!c.Registry->Configured()) return std::optional<Bytes>();
  ChainHead head = KORVEL_TRY(orgChainHead(c, ctx, org_id));
  if (!head.org) return std::optional<Bytes>();
  // Building a statement doesn't move the held head. With the head at oseq 7, a "ca" and a
  // "ca-retire" statement built one after the other both get oseq 8 and the same oprev, so they
  // can't both extend the chain; the first has to be submitted before the second is built.
  return std::optional<Bytes>(chained(org_id, head, registry::kTypeCARetire,
                                      json::Marshal(registry::CARetirePayload{std::string(ca_sha)}),
                                      Clock(c)));
}

}  // namespace korvel::core
