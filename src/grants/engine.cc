/*
 * Builds the engine from its three parts, forwards the admin operations to the grant-document
 * part, and records grant documents in an org's store. recordThen is the centre: inside one org
 * transaction it loads the held chain, lets Next judge the new document against it, rewrites the
 * grant row, and adds the history row and the audit line. Around it stand the helpers that sign a
 * document, gather a grantor's endpoints and names, and turn a stored row into what listings show.
 * The transport's registry lookups live here too: one syncs before reading, the other reads the
 * held copy first and limits how often a stranger's request can cause a sync. The parts share the
 * transport's clock, so a changed clock moves them all together.
 */
#include "grants/engine.h"

#include <algorithm>

#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/device/underlay.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/membership.h"
#include "core/ports/edge_plane.h"
#include "core/ports/home_federation.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "grants/federation.h"
#include "grants/home_client.h"
#include "net/client.h"
#include "protocol/zone_domain.h"
#include "registry/state.h"
#include "signer/rpc/controller_signer.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/grants.h"
#include "store/db/orgs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::grants::Doc);
KORVEL_JSON_LOCAL(korvel::grants::Resources);
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Endpoint>);
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Name>);
KORVEL_JSON_LOCAL(std::vector<korvel::grants::Port>);

namespace korvel::grants {

namespace db = store::db;

namespace engine_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The audit detail of one recorded document. seq, author and ca_sha come from the document itself,
// while state is the chain's state after the document was applied: an accept is logged with state
// accepted.
struct RecordDetail {
  int64_t seq = 0;
  std::string author;
  GrantState state{};
  std::string grantor;
  std::string grantee;
  std::string ca_sha;
};
// The JSON codec sees the members listed here, so a field added to the struct but not to this list
// stays out of the audit line.
BOOST_DESCRIBE_STRUCT(RecordDetail, (), (seq, author, state, grantor, grantee, ca_sha))

Result<RegOrg> OrgIn(std::shared_ptr<const registry::State> state, std::string_view org) {
  // The argument may be a handle or an org id. A handle is swapped for its id first, and text that
  // matches no handle is looked up as an id unchanged.
  std::string id(org);
  if (auto h = state->handles.find(id); h != state->handles.end()) id = h->second;
  const registry::OrgState* entry = state->Org(id);
  // An entry without an allocation, or with a recorded break, is refused just like an absent one.
  // The message names the resolved id when an entry exists, else the caller's own text.
  if (!entry || !entry->allocation || !entry->broken.empty())
    return Fail(core::Refusef("org {} isn't registered (with an allocation) in the Korvel registry",
                              entry ? id : std::string(org)));
  // entry points into the state, so the state's shared pointer travels with it. Moving that
  // pointer doesn't move the state, and entry stays valid for as long as the RegOrg is kept.
  return RegOrg{.state = std::move(state), .org = entry};
}

// Turns a document's base64url hash into the raw bytes the store keeps; loadChain encodes them
// back. Text that doesn't decode gives empty bytes, not an error.
Bytes RawHash(std::string_view hash) {
  std::optional<Bytes> raw = B64UrlDecode(hash);
  return raw ? std::move(*raw) : Bytes{};
}

}  // namespace engine_cc

bool BuiltInTag(std::string_view tag) {
  return std::find(kBuiltInTags.begin(), kBuiltInTags.end(), tag) != kBuiltInTags.end();
}

// Now captures a pointer to the core, so the core must outlive the transport. The nonce memory of
// 240 seconds matches the width of the time window a request may arrive in, from 120 seconds
// before its stamp to 120 seconds after it.
Federation::Federation(core::Core& core)
    : Core(&core),
      Now([c = &core] { return core::Clock(*c); }),
      nonces_(protocol::NewNonceCache(std::chrono::seconds(240))) {}

Docs::Docs(Federation& fed) : fed_(fed), Core(fed.Core) {}

void Docs::SetHomeNotices(std::shared_ptr<const HomeNotices> notices) {
  home_notices_ = notices ? std::move(notices) : std::make_shared<NoHomeNotices>();
}

Engine::Engine(core::Core& core, EngineOptions opts)
    : fed_(std::make_unique<Federation>(core)),
      home_(std::make_unique<HomeClient>(*fed_)),
      docs_(std::make_unique<Docs>(*fed_)) {
  // Set after the parts are made, so their constructors can't rely on LocalURL; they reach it
  // later through the shared transport.
  fed_->LocalURL = std::move(opts.local_url);
  // Both hooks are built over the home client. docs_ is declared after home_ and is destroyed
  // before it, so the notices held by docs_ go while the client still exists.
  if (opts.home_federation) {
    home_->SetVerifier(std::make_shared<SharedHomeVerifier>(*home_));
    docs_->SetHomeNotices(std::make_shared<ResentHomeNotices>(*home_));
  }
}

// Defined here and not in the header because the header merely forward-declares the parts, and
// unique_ptr needs their full types to delete them. They go in reverse order: docs, home client,
// transport.
Engine::~Engine() = default;

InfoAnswer Engine::Offer(const Context& ctx, const OfferReq& req) { return docs_->Offer(ctx, req); }
InfoAnswer Engine::Accept(const Context& ctx, const OrgID& org, std::string_view id,
                          std::string_view ca_sha, const std::vector<std::string>& tags,
                          std::string_view actor) {
  return docs_->Accept(ctx, org, id, ca_sha, tags, actor);
}
InfoAnswer Engine::Use(const Context& ctx, const OrgID& org, std::string_view id,
                       std::string_view actor, const std::vector<std::string>& tags) {
  return docs_->Use(ctx, org, id, actor, tags);
}
RevokeAnswer Engine::Revoke(const Context& ctx, const OrgID& org, std::string_view id,
                            std::string_view actor) {
  return docs_->revoke(ctx, org, id, actor);
}
Result<Denied> Engine::Deny(const Context& ctx, const OrgID& org, std::string_view id,
                            std::string_view actor) {
  return docs_->Deny(ctx, org, id, actor);
}
Counted Engine::Refresh(const Context& ctx, const OrgID& org) { return docs_->Refresh(ctx, org); }
Result<core::RevokedGrants> Engine::Leave(const Context& ctx, const OrgID& org) {
  return docs_->Leave(ctx, org);
}
Result<std::vector<Info>> Engine::List(const Context& ctx, const OrgID& org) {
  return docs_->List(ctx, org);
}
Result<Shown> Engine::Show(const Context& ctx, const OrgID& org, std::string_view id) {
  return docs_->Show(ctx, org, id);
}
Result<int64_t> Engine::PendingIncoming(const Context& ctx, const OrgID& org) {
  return docs_->PendingIncoming(ctx, org);
}
std::map<std::string, std::optional<registry::TrustNameView>> Engine::PartnerNames(
    const Context& ctx, const OrgID& org, const std::vector<std::string>& peers) {
  return docs_->PartnerNames(ctx, org, peers);
}
Result<IntakeInfo> Engine::Intake(const Context& ctx, const OrgID& org) {
  return docs_->Intake(ctx, org);
}
Result<std::pair<IntakeInfo, std::string>> Engine::SetIntakeMode(const Context& ctx,
                                                                 const OrgID& org,
                                                                 std::string_view mode,
                                                                 std::string_view version,
                                                                 std::string_view actor) {
  return docs_->SetIntakeMode(ctx, org, mode, version, actor);
}
Result<IntakeInfo> Engine::AllowIntake(const Context& ctx, const OrgID& org,
                                       std::string_view partner, std::string_view actor) {
  return docs_->AllowIntake(ctx, org, partner, actor);
}
Result<IntakeInfo> Engine::RemoveIntake(const Context& ctx, const OrgID& org,
                                        std::string_view partner, std::string_view actor) {
  return docs_->RemoveIntake(ctx, org, partner, actor);
}

// An HTTP client set from outside wins and is looked at on each call, so setting it takes effect
// even after the own client was built. Otherwise the first caller builds the own client and
// concurrent callers wait for that one, which call_once ensures.
const net::HttpClient& Federation::client() {
  if (HTTP) return *HTTP;
  std::call_once(client_once_, [this] {
    own_client_ = std::make_shared<const net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::seconds(30),
                           .max_response_bytes = kFedAnswerLimit,
                           .truncate_response = true});
  });
  return *own_client_;
}

// Syncs before it reads, so the answer reflects the registry as it is now. A kErrNoRegistry from
// the sync is tolerated and the state already held is used; another sync error ends the lookup.
Result<RegOrg> Federation::registryOrg(const Context& ctx, const NamedOrg& org) {
  if (Result<int64_t> synced = core::SyncRegistry(*Core, ctx);
      !synced && !Is(synced.error(), core::kErrNoRegistry))
    return Fail(synced.error());
  std::shared_ptr<const registry::State> state = KORVEL_TRY(core::RegistryState(*Core, ctx));
  return engine_cc::OrgIn(std::move(state), org.Text());
}

Result<RegOrg> Federation::heldRegistryOrg(const Context& ctx, const NamedOrg& org) {
  // The held copy answers first, by id or by handle, without network traffic. An org that is held
  // but broken or without an allocation is refused at once, with no sync. A failed read falls
  // through to the sync below.
  if (Result<std::shared_ptr<const registry::State>> held = core::RegistryState(*Core, ctx)) {
    if ((*held)->Org(org.Text()) || (*held)->handles.contains(org.Text()))
      return engine_cc::OrgIn(std::move(*held), org.Text());
  }
  // The sender isn't held: sync, but never more than one at a time nor
  // sooner than kSyncSpacing after the last, so unauthenticated requests
  // can't make this instance hammer the registry.
  bool run = false;
  {
    MutexLock lock(sync_mu_);
    Time t = Now();
    // Two conditions because they cover different cases: the spacing counts from a sync's start,
    // so a sync that runs longer than the spacing still needs syncing_ to keep a second one out.
    // Both fields change under the one lock, so of many simultaneous callers one gets run.
    if (!syncing_ && (!last_sync_ || t - *last_sync_ >= kSyncSpacing)) {
      syncing_ = true;
      last_sync_ = t;
      run = true;
    }
  }
  Status failed;
  if (run) {
    // Runs with the lock released, so other requests aren't held up by the network. A caller that
    // didn't win the turn doesn't wait for this sync; it goes on to read whatever state is held
    // and may be refused for an org that is still on its way.
    Result<int64_t> synced = core::SyncRegistry(*Core, ctx);
    {
      MutexLock lock(sync_mu_);
      // Cleared before the result is judged, so a failed sync also frees the turn. last_sync_
      // stays as set, so the next try after a failure waits out the spacing too.
      syncing_ = false;
    }
    if (!synced && !Is(synced.error(), core::kErrNoRegistry)) failed = Fail(synced.error());
  }
  if (!failed) return Fail(failed.error());
  std::shared_ptr<const registry::State> state = KORVEL_TRY(core::RegistryState(*Core, ctx));
  return engine_cc::OrgIn(std::move(state), org.Text());
}

Status Docs::korvelProfile(const Context& ctx, store::Tx& tx) {
  db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  if (o.render_profile != "korvel")
    return Fail(core::Refusef(
        "no grants while the org renders {}: every serving and using device must render under "
        "korvel first",
        o.render_profile));
  return Ok();
}

// Sets the version, seals the JSON under the type "grant" and parses the sealed envelope again.
// The caller so gets the same Parsed form, with raw bytes, hash and kind, that a receiver would
// build from the envelope.
Result<Parsed> Docs::sign(const Context& ctx, Doc d) {
  d.pv = 1;
  std::string body = json::Marshal(d);
  protocol::Envelope env = KORVEL_TRY(core::CtlSigner(*Core).Seal(ctx, "grant", AsBytes(body)));
  return Parse(env.Marshal());
}

Result<Extras> Docs::grantorExtras(const Context& ctx, store::Tx& tx,
                                   const std::vector<std::string>& labels) {
  std::vector<db::Device> devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
  std::map<std::string, core::PlacedInstance> placed =
      KORVEL_TRY(Core->Edge->PlacedInstances(ctx, tx, tx.Org()));
  // Covers the org's devices of all kinds and statuses, because a name may point at any of them.
  // The key has the form device:<id>, the same as a name's target, so the target can be looked up
  // unchanged.
  std::map<std::string, std::string> addr;
  for (const db::Device& d : devices) addr["device:" + d.id] = d.v6_addr.String();
  Extras x;
  for (const db::Device& d : devices) {
    // A lighthouse that is placed but not yet live is left out, so that partners aren't pointed at
    // it. One with no placement at all is still listed.
    if (d.kind != DeviceKind::kFedLighthouse || d.status != DeviceStatus::kActive) continue;
    auto p = placed.find(d.id);
    if (p != placed.end() && !p->second.LiveSince) continue;
    x.endpoints.push_back(Endpoint{.kind = "fedlighthouse",
                                   .vpn_addr = d.v6_addr.String(),
                                   .underlay = core::EdgeUnderlay(placed, d)});
  }
  db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  std::string suffix =
      !Core->DNS->Suffix.empty() ? Core->DNS->Suffix : std::string(protocol::kOrgZoneDomain);
  x.zone = o.handle + "." + suffix;
  if (labels.empty()) return x;
  std::vector<db::Name> names = KORVEL_TRY(db::ListNames(ctx, tx, tx.Org()));
  for (const db::Name& n : names) {
    // A requested label the org doesn't have is passed over without an error, whereas an internal
    // name below fails the whole call.
    if (std::find(labels.begin(), labels.end(), n.label) == labels.end()) continue;
    if (n.state == NameState::kInternal)
      return Fail(
          core::Refusef("name {} is internal: only gated or public names can be granted (ADR-7)",
                        Quote(n.label)));
    // A target is either a literal address or a device. With aaaa:fd00::1 the first five
    // characters are the prefix and fd00::1 is the address; device:<id> goes through the map.
    std::string a;
    if (n.target.starts_with("aaaa:"))
      a = n.target.substr(5);
    else if (auto it = addr.find(n.target); it != addr.end())
      a = it->second;
    // A target of another form, or a device that is gone, leaves no address, and the name is
    // dropped from the result.
    if (a.empty()) continue;
    x.names.push_back(Name{.label = n.label, .aaaa = {a}, .state = Text(n.state)});
  }
  return x;
}

// Expiry is worked out on reading and nothing is written. The comparison is strict, so at exactly
// not_after a live grant still shows its stored state; a state that isn't live, even with a past
// not_after, is shown as stored.
GrantState ShownState(Time t, const db::Grant& g) {
  if (GrantLive(g.state) && g.not_after < t) return GrantState::kExpired;
  return g.state;
}

// Reads the end from the offer and not from the row, because the row's not_after is overwritten by
// each later document that is recorded. An offer that doesn't parse gives no end.
std::optional<Time> EndsOf(const db::Grant& g) {
  Result<Parsed> offer = Parse(g.offer);
  if (!offer) return std::nullopt;
  return Ends(offer->Doc);
}

std::vector<SharedName> sharedNames(const db::Grant& g) {
  std::vector<Name> names;
  if (!g.granted_names.text.empty()) (void)json::Unmarshal(g.granted_names.text, &names);
  std::string zone;
  std::vector<const Bytes*> docs;
  // The last document is tried first because it may carry a newer zone than the offer. One without
  // a zone, or one that doesn't parse, falls back to the offer. With zone acme.example.test the
  // label wiki becomes wiki.acme.example.test; with no zone at all the name is listed with an
  // empty fqdn.
  if (g.last_doc) docs.push_back(&*g.last_doc);
  docs.push_back(&g.offer);
  for (const Bytes* b : docs) {
    Result<Parsed> p = Parse(*b);
    if (p && !p->Doc.grantor_zone.empty()) {
      zone = p->Doc.grantor_zone;
      break;
    }
  }
  std::vector<SharedName> out;
  for (const Name& n : names)
    out.push_back(
        {.label = n.label, .state = n.state, .fqdn = zone.empty() ? "" : n.label + "." + zone});
  return out;
}

Info infoOf(Time t, const db::Grant& g) {
  Info i{.id = g.id,
         .role = Text(g.my_role),
         .state = ShownState(t, g),
         .grantor = g.grantor_org,
         .grantee = g.grantee_org,
         .seq = g.seq,
         .not_after = g.not_after,
         .ends_at = EndsOf(g),
         .grantee_ca_shas = g.grantee_ca_shas,
         .grantee_groups = g.grantee_groups,
         .delivery = g.delivery};
  if (!g.resources.text.empty()) (void)json::Unmarshal(g.resources.text, &i.resources);
  if (!g.ports.text.empty()) (void)json::Unmarshal(g.ports.text, &i.ports);
  // A lone kPartnerPicks is a marker and not a group, so it is shown as a flag and taken out of
  // the list. The groups picked for use are filled in on the grantee's side alone.
  if (g.grantee_groups.size() == 1 && g.grantee_groups[0] == kPartnerPicks) {
    i.partner_picks = true;
    i.grantee_groups.clear();
    if (g.my_role == GrantSide::kGrantee) i.use_groups = g.use_groups;
  }
  i.names = sharedNames(g);
  return i;
}

Result<std::optional<Held>> Docs::loadChain(const Context& ctx, store::Tx& tx,
                                            std::string_view id) {
  Result<db::Grant> row = db::GetGrant(ctx, tx, {.org_id = tx.Org(), .id = std::string(id)});
  if (!row) {
    // A missing row is a normal answer, an empty optional, so that a first offer can be recorded.
    // A stored offer that doesn't parse is an error.
    if (Is(row.error(), store::kErrNoRows)) return std::optional<Held>();
    return Fail(row.error());
  }
  Parsed offer = KORVEL_TRY(Parse(row->offer));
  // The order of the two members matters: chain reads its fields from the row before the row is
  // moved into the result.
  Held h{.chain = {.State = row->state,
                   .Seq = row->seq,
                   .LastHash = row->last_hash ? B64UrlEncode(*row->last_hash) : "",
                   .Offer = std::move(offer.Doc)},
         .row = std::move(*row)};
  return std::optional<Held>(std::move(h));
}

// Records one document, the org's own or a partner's, and returns the chain after it. follow may
// be empty; when given, its error fails the transaction along with the document.
Result<Chain> Docs::recordThen(const Context& ctx, const OrgID& org, const Parsed& p,
                               std::string_view actor, const FollowUp& follow) {
  const Doc& d = p.Doc;
  Chain out;
  std::string cap;  // the caps' refusal, worded after the transaction
  Status st = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::optional<Held> held = KORVEL_TRY(loadChain(ctx, tx, d.id));
    Recording->ChainRead(org, d);
    // One reading of the clock serves the denial, the cap, the chain rules and refreshed_at, so
    // they can't disagree about the time.
    const Time t = fed_.Now();
    // Applies to a partner's document for a grant this org would receive and holds no row of. If
    // the grant was denied earlier, the denial supplies the answer: the call succeeds with that
    // state and nothing is written.
    if (!held && d.grantee == org.Text() && d.author != org.Text()) {
      Result<db::GrantDenied> denied =
          db::GetGrantDenied(ctx, tx, {.org_id = org, .grant_id = d.id});
      if (denied) {
        FedResp a = KORVEL_TRY(deniedAnswer(p, t, *denied));
        out = Chain{.State = KORVEL_TRY(ParseEnum<GrantState>(a.state))};
        return Ok();
      }
      if (!Is(denied.error(), store::kErrNoRows)) return Fail(denied.error());
      if (p.Kind == GrantDocKind::kOffer) {
        // The lock comes before the count. Without it, two offers arriving at once could each
        // count nine pending ones and both be taken, ending one over a cap of ten.
        KORVEL_TRY(db::LockOrgForIntake(ctx, tx, org));
        cap = KORVEL_TRY(capReason(ctx, tx, org, d.grantor, t));
        if (!cap.empty()) return Fail(kErrIntakeRefused);
      }
    }
    std::optional<Chain> chain;
    if (held) chain = held->chain;
    // Next refuses a document that doesn't follow the held chain, such as one whose seq isn't
    // higher. It runs before the check that this org is a party, so its refusal is the one
    // reported when both apply.
    Chain n = KORVEL_TRY(Next(chain, p, t));
    if (org.Text() != d.grantor && org.Text() != d.grantee)
      return Fail(core::Refusef("grant {} doesn't involve this org", d.id));
    const bool offer = p.Kind == GrantDocKind::kOffer, accept = p.Kind == GrantDocKind::kAccept,
               refresh = p.Kind == GrantDocKind::kRefresh;
    std::vector<std::string> labels;
    for (const Name& nm : n.Offer.names) labels.push_back(nm.label);
    std::vector<std::string> peer_urls;
    if (held) peer_urls = held->row.peer_urls;
    // Addresses are learned from the peer's documents alone, since an own document carries this
    // org's addresses. A peer document without any keeps the ones already known.
    if (d.author != org.Text() && !d.urls.empty()) peer_urls = d.urls;
    // The row is built whole, so what the document doesn't bring is copied from the held row. An
    // accept at seq 2 sets the CA and the acceptance and keeps the endpoints and names; a refresh
    // at seq 3 replaces endpoints and names, stamps refreshed_at and keeps the CA and the
    // acceptance. The terms come from the chain's offer throughout.
    db::UpsertGrantParams row{
        .id = d.id,
        .org_id = org,
        .grantor_org = d.grantor,
        .grantee_org = d.grantee,
        .grantee_ca_shas = accept ? std::vector<std::string>{d.ca_sha}
                           : held ? held->row.grantee_ca_shas
                                  : std::vector<std::string>{},
        .resources = {json::Marshal(n.Offer.resources)},
        .grantee_groups = n.Offer.grantee_groups,
        .ports = {json::Marshal(n.Offer.ports)},
        .names = labels,
        .not_after = KORVEL_TRY(ParseRFC3339(d.not_after)),
        .seq = n.Seq,
        .prev_hash = held ? held->row.last_hash : std::nullopt,
        .state = n.State,
        .offer = offer ? p.Raw : (held ? held->row.offer : Bytes{}),
        .acceptance =
            accept ? std::optional<Bytes>(p.Raw) : (held ? held->row.acceptance : std::nullopt),
        .visibility = n.Offer.visibility.empty() ? "unlisted" : n.Offer.visibility,
        .my_role = org.Text() == d.grantee ? GrantSide::kGrantee : GrantSide::kGrantor,
        .peer_urls = peer_urls,
        .last_hash = engine_cc::RawHash(p.Hash),
        .refreshed_at =
            refresh ? std::optional<Time>(t) : (held ? held->row.refreshed_at : std::nullopt),
        .last_doc = p.Raw,
        .endpoints = {offer || refresh                            ? json::Marshal(d.endpoints)
                      : held && !held->row.endpoints.text.empty() ? held->row.endpoints.text
                                                                  : "[]"},
        .granted_names = {offer || refresh ? json::Marshal(d.names)
                          : held && !held->row.granted_names.text.empty()
                              ? held->row.granted_names.text
                              : "[]"},
    };
    KORVEL_TRY(db::UpsertGrant(ctx, tx, row));
    // Done in the grantee's copy alone; the grantor recording the same accept skips it.
    if (org.Text() == d.grantee && accept)
      KORVEL_TRY(core::SwitchOffTechs(ctx, tx, n.Offer.grantee_groups));
    if (follow) {
      // Read again after the upsert, so follow sees the row as just written, and locked for update
      // so it can change it.
      db::Grant locked = KORVEL_TRY(db::GetGrantForUpdate(ctx, tx, {.org_id = org, .id = d.id}));
      KORVEL_TRY(follow(ctx, tx, locked));
    }
    // The grant row keeps the offer, the acceptance and the latest document; the envelopes in
    // between are kept in this history under their seq.
    KORVEL_TRY(db::InsertGrantDoc(ctx, tx,
                                  {.org_id = org,
                                   .grant_id = d.id,
                                   .seq = n.Seq,
                                   .hash = engine_cc::RawHash(p.Hash),
                                   .author_org = d.author,
                                   .kind = d.kind,
                                   .envelope = p.Raw}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, actor, "grant." + d.kind, d.id,
                engine_cc::RecordDetail{.seq = d.seq,
                                        .author = d.author,
                                        .state = n.State,
                                        .grantor = d.grantor,
                                        .grantee = d.grantee,
                                        .ca_sha = d.ca_sha});
    out = std::move(n);
    return Ok();
  });
  if (!st) {
    // cap is a format string with a place for this org's handle, which is looked up once the
    // transaction is over. Other braces in the text would be read as format fields too.
    if (!cap.empty())
      return Fail(
          Error::Wrap(kErrIntakeRefused, fmt::format(fmt::runtime(cap), handleOf(ctx, org))));
    return Fail(st.error());
  }
  return out;
}

}  // namespace korvel::grants
