/*
 * Builds what an org sees of its grants: one grant, the whole list, one grant with its document
 * chain, a count of open offers, and the names and CA fingerprints of partners. Rows are read in a
 * transaction scoped to the org, and a partner's name or CAs count only as far as the registry
 * state bears them out. The public views first copy what they need out of their own transaction
 * and then call names, History or PeerCAShas, each of which opens its own. An unresolved name
 * stays empty and doesn't fail the view, while a failed History does.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/grant_state.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/removal.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/registry/registry.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "protocol/zone_domain.h"
#include "registry/rules.h"
#include "registry/state.h"
#include "store/conn.h"
#include "store/db/audit.h"
#include "store/db/grants.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace view_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using Names = std::map<std::string, std::optional<registry::TrustNameView>>;

// The row holds both orgs, so the partner is whichever side my_role isn't: the grantor when this
// org is the grantee, otherwise the grantee.
std::string PeerOf(const db::Grant& g) {
  return g.my_role == GrantSide::kGrantee ? g.grantor_org : g.grantee_org;
}

// The one field History reads from an audit line's JSON detail, used to tie the line to the grant
// document of the same number.
struct SeqDetail {
  int64_t seq = 0;
};
// The list is what reflection sees of the struct, so a new field has to be named here as well as
// declared.
BOOST_DESCRIBE_STRUCT(SeqDetail, (), (seq))

// The registry's own naming of a partner, for partners met without a
// trust document of theirs.
std::optional<registry::TrustNameView> RegistryName(const registry::State& s, std::string_view id) {
  const registry::OrgState* o = s.Org(id);
  // No name at all comes from an org that is unknown, unallocated or marked broken, or whose
  // handle breaks the rules, since the result is marked verified.
  if (!o || !o->allocation || !o->broken.empty() || !registry::ValidHandle(o->handle))
    return std::nullopt;
  // A state without a zone domain of its own falls back to the protocol's. With the handle "acme"
  // and the zone "orgs.test" the name becomes "acme.orgs.test".
  std::string_view domain = s.zone_domain.empty() ? protocol::kOrgZoneDomain : s.zone_domain;
  registry::TrustNameView v{
      .handle = o->handle, .fqdn = o->handle + "." + std::string(domain), .verified = true};
  // A display name the rules reject for this handle is dropped alone; the handle and domain name
  // are still returned.
  if (!o->display_name.empty() && registry::DisplayNameOK(o->display_name, o->handle))
    v.display_name = o->display_name;
  return v;
}

// The partner CA fingerprints this org admitted that the registry still
// lists for their org, by foreign org.
Result<std::map<std::string, std::vector<std::string>>> PeerCAs(const Context& ctx, store::Tx& tx,
                                                                const registry::State& s) {
  std::map<std::string, std::vector<std::string>> out;
  for (const db::PartnerCa& p : KORVEL_TRY(db::ListPartnerCAs(ctx, tx, tx.Org()))) {
    const registry::OrgState* o = s.Org(p.foreign_org);
    // Both sides must agree: an admitted fingerprint the registry no longer lists is left out, and
    // a partner with none left gets no entry in the map.
    if (o && o->cas.contains(p.ca_sha)) out[p.foreign_org].push_back(p.ca_sha);
  }
  return out;
}

// Never returns null or an error. When the state can't be read, callers get an empty one, so
// partner CAs come out empty and the rest of the view still works.
std::shared_ptr<const registry::State> Mirror(core::Core& c, const Context& ctx) {
  if (auto s = core::RegistryState(c, ctx)) return *s;
  return std::make_shared<const registry::State>();
}

}  // namespace view_cc

// Answers with the grant's view and hands pass back beside it, so a caller can report its own
// outcome together with the grant. If the row can't be read, the read's error takes the place of
// pass and no info is set.
InfoAnswer Docs::info(const Context& ctx, const OrgID& org, std::string_view id, Status pass) {
  db::Grant row;
  Status st = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::GetGrant(ctx, tx, {.org_id = org, .id = std::string(id)}));
    return Ok();
  });
  if (!st) return {.err = Fail(st.error())};
  Info i = infoOf(fed_.Now(), row);
  // A stored document that doesn't parse leaves doc as infoOf set it; the fields taken from the
  // row are still shown.
  if (row.last_doc)
    if (Result<Parsed> p = Parse(*row.last_doc)) i.doc = std::move(p->Doc);
  const std::string peer = view_cc::PeerOf(row);
  i.peer = PeerNames(ctx, org, {peer})[peer];
  return {.info = std::move(i), .err = std::move(pass)};
}

// ids and peers are filled in step with out, so index i means the same grant in all three. The
// loop after the transaction relies on that order.
Result<std::vector<Info>> Docs::List(const Context& ctx, const OrgID& org) {
  std::shared_ptr<const registry::State> mirror = view_cc::Mirror(*Core, ctx);
  std::vector<Info> out;
  std::vector<std::string> ids, peers;
  std::map<std::string, std::vector<std::string>> cas;
  Status st = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // One clock reading for the whole list, so all grants are judged at the same moment.
    const Time t = fed_.Now();
    for (const db::Grant& g : KORVEL_TRY(db::ListGrants(ctx, tx, org))) {
      out.push_back(infoOf(t, g));
      ids.push_back(g.id);
      peers.push_back(view_cc::PeerOf(g));
    }
    cas = KORVEL_TRY(view_cc::PeerCAs(ctx, tx, *mirror));
    return Ok();
  });
  if (!st) return Fail(st.error());
  // With no grants there is nothing to look up, so the history and registry work is skipped.
  if (out.empty()) return out;
  auto history = KORVEL_TRY(History(ctx, org, ids, {"offer", "accept", "revoke"}));
  view_cc::Names named = PeerNames(ctx, org, peers);
  for (size_t i = 0; i < out.size(); ++i) {
    // Names and CAs are copied because several grants may share a partner, and moving them would
    // leave the later ones empty. History is keyed by grant id, so it can be moved.
    out[i].peer = named[peers[i]];
    out[i].peer_ca_shas = cas[peers[i]];
    out[i].history = std::move(history[ids[i]]);
  }
  return out;
}

// Reads the row and its documents in one transaction, then adds the partner's name and CAs, and
// last the time and actor of each chain link.
Result<Shown> Docs::Show(const Context& ctx, const OrgID& org, std::string_view id) {
  Shown out;
  std::string peer;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Grant row = KORVEL_TRY(db::GetGrant(ctx, tx, {.org_id = org, .id = std::string(id)}));
    for (db::GrantDoc& d :
         KORVEL_TRY(db::ListGrantDocs(ctx, tx, {.org_id = org, .grant_id = row.id})))
      out.chain.push_back(
          {.seq = d.seq, .kind = std::move(d.kind), .author = std::move(d.author_org)});
    const Time t = fed_.Now();
    // infoOf and ShownState get the same t, so the groups and the state describe the same moment.
    Info info = infoOf(t, row);
    out.grant = {.id = row.id,
                 .role = Text(row.my_role),
                 .state = ShownState(t, row),
                 .grantor = row.grantor_org,
                 .grantee = row.grantee_org,
                 .not_after = row.not_after,
                 .ends_at = EndsOf(row),
                 .seq = row.seq,
                 .grantee_groups = std::move(info.grantee_groups),
                 .partner_picks = info.partner_picks,
                 .use_groups = std::move(info.use_groups),
                 .grantee_ca_shas = row.grantee_ca_shas,
                 .resources = row.resources,
                 .ports = row.ports,
                 .delivery = row.delivery,
                 .names = sharedNames(row)};
    peer = view_cc::PeerOf(row);
    return Ok();
  }));
  out.grant.peer = PeerName(ctx, org, peer);
  out.grant.peer_ca_shas = KORVEL_TRY(PeerCAShas(ctx, org, peer));
  // Unlike List, this asks for refreshes too, as the chain can hold a link for them.
  auto events =
      KORVEL_TRY(History(ctx, org, {out.grant.id}, {"offer", "accept", "refresh", "revoke"}));
  if (auto it = events.find(out.grant.id); it != events.end())
    for (ChainLink& c : out.chain)
      for (const Event& e : it->second) {
        // Links and events meet by sequence number: link 3 takes its time and actor from the first
        // event with seq 3. A link without such an event keeps its defaults.
        if (e.seq != c.seq) continue;
        c.at = e.at;
        c.actor = e.actor;
        c.actor_name = e.actor_name;
        break;
      }
  return out;
}

// Counts the offers made to this org. It tests the state shown at t, not the stored one, so the
// count agrees with what List and Show would display.
Result<int64_t> Docs::PendingIncoming(const Context& ctx, const OrgID& org) {
  int64_t n = 0;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    const Time t = fed_.Now();
    for (const db::Grant& g : KORVEL_TRY(db::ListGrants(ctx, tx, org)))
      if (g.my_role == GrantSide::kGrantee && ShownState(t, g) == GrantState::kOffered) ++n;
    return Ok();
  }));
  return n;
}

// Resolves each distinct partner once. A partner that can't be named still gets an entry holding
// nullopt, but an unreadable registry gives an empty map, so callers look up with operator[] to
// treat both alike.
std::map<std::string, std::optional<registry::TrustNameView>> Docs::names(
    const Context& ctx, const OrgID& org, const std::vector<std::string>& peers, bool partners) {
  view_cc::Names out;
  // Having no registry configured is no obstacle, and the state is read as it stands. Any other
  // sync failure ends with no names, so none are drawn from a state that couldn't be brought up to
  // date.
  if (Result<int64_t> synced = core::SyncRegistry(*Core, ctx);
      !synced && !Is(synced.error(), core::kErrNoRegistry))
    return out;
  Result<std::shared_ptr<const registry::State>> state = core::RegistryState(*Core, ctx);
  if (!state) return out;
  for (const std::string& peer : peers) {
    if (out.contains(peer)) continue;
    std::optional<registry::TrustNameView> v;
    // Starts as "no rows", so if the transaction never runs its body the partner is handled like
    // one without a record.
    Result<db::FedPeer> rec = std::unexpected(store::kErrNoRows);
    (void)Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      rec = db::GetFedPeer(ctx, tx, {.org_id = org, .foreign_org = peer});
      return Ok();
    });
    if (rec && !rec->trust_env.empty()) {
      const registry::OrgState* entry = (*state)->Org(peer);
      // The stored trust document gives a name only if it verifies against the partner's current,
      // unbroken registry entry.
      if (entry && entry->allocation && entry->broken.empty())
        if (Result<protocol::TrustDoc> doc =
                fed_.anchoredIn(*entry, NamedOrg(peer), rec->trust_env))
          v = registry::TrustName(entry, *doc);
    }
    // Only PartnerNames sets partners; PeerName and PeerNames leave the name empty here.
    if (!v && partners) v = view_cc::RegistryName(**state, peer);
    out[peer] = std::move(v);
  }
  return out;
}

std::optional<registry::TrustNameView> Docs::PeerName(const Context& ctx, const OrgID& org,
                                                      std::string_view peer) {
  return names(ctx, org, {std::string(peer)}, false)[std::string(peer)];
}

std::map<std::string, std::optional<registry::TrustNameView>> Docs::PeerNames(
    const Context& ctx, const OrgID& org, const std::vector<std::string>& peers) {
  return names(ctx, org, peers, false);
}

std::map<std::string, std::optional<registry::TrustNameView>> Docs::PartnerNames(
    const Context& ctx, const OrgID& org, const std::vector<std::string>& peers) {
  return names(ctx, org, peers, true);
}

// Joins grant documents with the audit log to find who acted, then turns user ids into names. The
// result is keyed by grant id, and ids without events are absent.
Result<std::map<std::string, std::vector<Event>>> Docs::History(
    const Context& ctx, const OrgID& org, const std::vector<std::string>& ids,
    const std::vector<std::string>& kinds) {
  std::map<std::string, std::vector<Event>> out;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto docs =
        KORVEL_TRY(db::ListGrantEvents(ctx, tx, {.org_id = org, .column2 = ids, .column3 = kinds}));
    std::vector<std::string> verbs;
    // Audit verbs are the document kinds with a prefix, so "accept" is looked up as
    // "grant.accept".
    for (const std::string& k : kinds) verbs.push_back("grant." + k);
    auto lines = KORVEL_TRY(db::ListGrantAudit(
        ctx, tx, {.org_id = std::string(org), .column2 = ids, .column3 = verbs}));
    std::map<std::tuple<std::string, std::string, int64_t>, std::string> actors;
    for (const db::Audit& a : lines) {
      view_cc::SeqDetail d;
      // An unreadable detail files the line under 0, whatever a partial parse may have left in
      // seq.
      if (!json::Unmarshal(a.detail.text, &d)) d.seq = 0;
      actors[{a.subject, a.verb, d.seq}] = a.actor;
    }
    for (const db::ListGrantEventsRow& e : docs) {
      Event ev{.seq = e.seq, .kind = e.kind, .author = e.author_org, .at = e.created_at};
      // Actors are looked up only for documents this org wrote; a partner's event keeps an empty
      // actor.
      if (e.author_org == org.Text())
        if (auto it = actors.find({e.grant_id, "grant." + e.kind, e.seq}); it != actors.end())
          ev.actor = it->second;
      out[e.grant_id].push_back(std::move(ev));
    }
    return Ok();
  }));
  // Name the person actors; one who is no longer this org's shows none.
  std::set<std::string> users;
  for (const auto& [id, evs] : out)
    for (const Event& e : evs)
      if (e.actor.starts_with("user:")) users.insert(e.actor.substr(5));
  if (users.empty()) return out;
  std::map<std::string, std::string> named;
  Status naming = [&]() -> Status {
    for (const core::Person& p : KORVEL_TRY(core::ListPeople(*Core, ctx, org))) {
      // Someone from another home org whose roles all come from OIDC rules isn't named. The check
      // for empty roles matters because all_of is true on an empty list.
      bool outside_by_rule =
          !p.home_org.empty() && p.home_org != org.Text() && !p.roles.empty() &&
          std::all_of(p.roles.begin(), p.roles.end(),
                      [](const core::PersonRole& r) { return r.source.starts_with("oidc-rule:"); });
      if (!outside_by_rule) named[p.id] = p.name;
    }
    std::vector<std::string> rest;
    for (const std::string& u : users)
      if (!named.contains(u)) rest.push_back(u);
    if (rest.empty()) return Ok();
    // People missing from the org's list are looked up across the instance, but named only if this
    // org is their home.
    return Core->DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
      for (const db::ListPeopleRow& r : KORVEL_TRY(db::ListPeople(ctx, tx, rest)))
        if (r.home_org && *r.home_org == org.Text()) named[r.id] = r.display_name;
      return Ok();
    });
  }();
  for (auto& [id, evs] : out)
    for (Event& e : evs) {
      if (!e.actor.starts_with("user:")) continue;
      // Drops the five characters of "user:", so "user:usr_1" is looked up as "usr_1". Actors of
      // other kinds were skipped above and stay as recorded.
      auto it = named.find(e.actor.substr(5));
      if (it != named.end())
        e.actor_name = it->second;
      else
        e.actor.clear();
    }
  if (!naming) return Fail(naming.error());  // the events are complete but for names
  return out;
}

Result<std::vector<std::string>> Docs::PeerCAShas(const Context& ctx, const OrgID& org,
                                                  std::string_view peer) {
  std::shared_ptr<const registry::State> mirror = view_cc::Mirror(*Core, ctx);
  std::vector<std::string> out;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto cas = KORVEL_TRY(view_cc::PeerCAs(ctx, tx, *mirror));
    // A partner without CAs yields an empty list here, not an error.
    out = std::move(cas[std::string(peer)]);
    return Ok();
  }));
  return out;
}

}  // namespace korvel::grants
