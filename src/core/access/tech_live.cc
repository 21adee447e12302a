/*
 * Carries a tech mint from its reported layout through rendering to its revocation. techLayout
 * writes the JSON that techMintLayout later parses, and both run the same layout check, so a
 * changed org handle shows up at the next rendering. LiveTechMint passes a mint through a fixed
 * row of gates and ends at an approval, either this org's own or one that the person's home
 * confirms. revokeLiveTechMints writes the two things those gates read first, the mint's state and
 * the blocklist.
 */
#include "core/access/tech_live.h"

#include <fmt/format.h>

#include <utility>

#include "base/ids.h"
#include "base/tech_device_state.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/identity/homeask.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/layout.h"
#include "store/conn.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace tech_live {

// The state word of a mint still "live" past its not_after.
constexpr std::string_view kExpired = "expired";

// The only members a stored layout keeps.
protocol::AgentInfo layoutOnly(const protocol::AgentInfo& a) {
  // The members left out are still written, with their defaults: a stored layout has a version key
  // with an empty text.
  return {.os = a.os, .pki = a.pki, .tun_dev = a.tun_dev};
}

Error layoutRefusal(const Error& fault) { return Refusef("tech mint layout: {}", fault.text()); }

Error notApproved() { return Refusef("the tech device isn't approved"); }

// Case 1 of the device check: this org's own approval of an outside
// person's device counts only while local approval is switched on, the
// approval hasn't lapsed and the home still confirms the device.
Result<bool> localOutsideStands(const Context& ctx, store::Tx& tx, const db::TechDevice& d,
                                const HomeTechCheck& home, Time now) {
  // The home check comes last, so a switched-off or lapsed approval never reaches it.
  Result<bool> on = localSwitchOnTx(ctx, tx, now);
  if (!on) return Fail(on.error());
  if (!*on) return false;
  // The end is exclusive: with local_until at 14:00 the approval has lapsed at 14:00 sharp.
  // Without a value it doesn't lapse.
  if (d.local_until && *d.local_until <= now) return false;
  if (!home) return false;
  // outside_home must be set here; LiveTechMint calls this only for rows that have it.
  const OrgID from = KORVEL_TRY(ids::Known<OrgID>("home org", *d.outside_home));
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", d.user_id));
  return home(from, user);
}

// Case 3: the device stands on the home org's approval recorded here.
Result<bool> outsideRecordStands(const Context& ctx, store::Tx& tx, const OrgID& org,
                                 const KeyID& kid, const PersonID& user,
                                 const std::optional<db::TechDevice>& row,
                                 const HomeTechCheck& home) {
  Result<db::OutsideTechDevice> rec =
      db::GetOutsideTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user});
  if (!rec) {
    // A missing record is a plain no. Other read errors go up as errors, or a database failure
    // would pass for a missing approval.
    if (Is(rec.error(), store::kErrNoRows)) return false;
    return Fail(rec.error());
  }
  // This org's revoke outranks the home's approval. A pending row doesn't: the record can still
  // carry the device.
  if (row && row->status == TechDeviceStatus::kRevoked) return false;
  if (!home) return false;
  const OrgID from = KORVEL_TRY(ids::Known<OrgID>("home org", rec->home_org));
  return home(from, user);
}

}  // namespace tech_live

Result<std::optional<json::RawJson>> techLayout(Core& c, const Context& ctx, const OrgID& org,
                                                const std::optional<protocol::AgentInfo>& agent) {
  // An agent with just one of the two members goes on, and the layout check refuses it.
  if (!agent || (!agent->pki && agent->tun_dev.empty())) return std::optional<json::RawJson>{};
  std::string handle;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Org> o = db::GetOrg(ctx, tx, org);
    if (!o) return Fail(o.error());
    handle = std::move(o->handle);
    return Ok();
  }));
  if (Status st = protocol::CheckTechLayout(*agent, handle); !st)
    return Fail(tech_live::layoutRefusal(st.error()));
  // The values are stored as reported: an os of " Windows " keeps its blanks and its capital.
  return std::optional<json::RawJson>{json::RawJson{json::Marshal(tech_live::layoutOnly(*agent))}};
}

Result<protocol::AgentInfo> techMintLayout(std::string_view stored, std::string_view handle) {
  protocol::AgentInfo layout;
  if (stored.empty() || stored == "null") return layout;
  if (Status st = json::Unmarshal(stored, &layout); !st)
    return Fail(Refusef("tech mint layout doesn't parse: {}", st.error().text()));
  if (Status st = protocol::CheckTechLayout(layout, handle); !st)
    return Fail(tech_live::layoutRefusal(st.error()));
  return layout;
}

// A mint has no device row of its own here, so its id takes the place of the device id. The caps
// are the caller's argument, not read from the mint.
db::Device techRenderDevice(const db::TechMint& m, const std::vector<std::string>& caps) {
  db::Device d{
      .id = m.id.value_or(""),
      .org_id = m.org_id,
      .kid = m.kid,
      .kind = DeviceKind::kEndpoint,
      .name = "tech " + m.user_id,
      .status = DeviceStatus::kActive,
      .groups = {"tech"},
      .zone = "tech",
      .profiles = {},
      .v4_addr = m.v4_addr,
      .caps = caps,
      .agent = {"{}"},
  };
  // The device's v6_addr isn't optional, so a mint without one leaves the default there, while
  // v4_addr is handed over as it is.
  if (m.v6_addr) d.v6_addr = *m.v6_addr;
  return d;
}

Result<Snapshot> RenderTech(Core& c, const Context& ctx, const OrgID& org, std::string_view mint_id,
                            const std::vector<std::string>& caps) {
  Snapshot snap;
  // All reads share one snapshot. In separate transactions a change in between could pair an old
  // trust document with a new generation.
  KORVEL_TRY(c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    const std::string org_id(org);
    Result<db::Org> o = db::GetOrg(ctx, tx, org);
    if (!o) return Fail(o.error());
    snap.Org = std::move(*o);
    Result<db::TechMint> m = db::GetTechMint(ctx, tx, {.org_id = org, .id = std::string(mint_id)});
    if (!m) return Fail(m.error());
    Result<db::GetCurrentTrustDocRow> trust = db::GetCurrentTrustDoc(ctx, tx, org);
    if (!trust) return Fail(trust.error());
    snap.TrustEnv = std::move(trust->envelope);
    snap.TrustEpoch = trust->epoch;
    snap.TrustCtl = std::move(trust->controller_id);
    Result<SettingsMap> settings = Settings(ctx, tx);
    if (!settings) return Fail(settings.error());
    snap.Settings = std::move(*settings);
    Result<int64_t> gen = db::GetGeneration(ctx, tx, org_id);
    if (!gen) return Fail(gen.error());
    snap.Gen = *gen;
    Result<db::IssuedCert> cert = db::GetCertByFP(ctx, tx, {.org_id = org, .fp = m->cert_fp});
    if (!cert) return Fail(cert.error());

    snap.Device = techRenderDevice(*m, caps);
    // The certificate goes in before renderTechConfig runs, which makes it the first document of
    // the snapshot.
    snap.Docs.push_back(
        {.Kind = DocKind::kCert, .Media = "application/x-pem-file", .Content = ToBytes(cert->pem)});

    // The tech root holds the handle, so a layout is checked again under
    // the handle the org has now.
    Result<protocol::AgentInfo> layout =
        techMintLayout(m->agent ? m->agent->text : "", snap.Org.handle);
    if (!layout) return Fail(layout.error());
    return renderTechConfig(c, ctx, tx, org, snap, caps, *layout);
  }));
  return snap;
}

Result<db::TechMint> LiveTechMint(Core& /*c*/, const Context& ctx, store::Tx& tx,
                                  std::string_view mint_id, const KeyID& kid,
                                  const HomeTechCheck& home, const HomeOnlyCheck& home_only,
                                  Time now) {
  // The lookup is tied to the transaction's org, so the id of another org's mint finds no row and
  // is unknown here.
  Result<db::TechMint> m =
      db::GetTechMint(ctx, tx, {.org_id = tx.Org(), .id = std::string(mint_id)});
  if (!m) {
    if (Is(m.error(), store::kErrNoRows)) return Fail(Refusef("unknown tech mint"));
    return Fail(m.error());
  }
  // Another key's mint answers exactly as an unknown one: a key learns
  // nothing of the mints it doesn't hold.
  if (m->kid != kid.Text()) return Fail(Refusef("unknown tech mint"));
  if (m->state != TechMintState::kLive)
    return Fail(Refusef("tech mint {} is {}", mint_id, m->state));
  // The end counts as expired: a mint with not_after equal to now is refused.
  if (now >= m->not_after) return Fail(Refusef("tech mint {} is {}", mint_id, tech_live::kExpired));

  // A certificate can be blocklisted while its mint's state still says live, so the state alone
  // doesn't settle it.
  Result<bool> listed = db::IsBlocklisted(ctx, tx, {.org_id = tx.Org(), .fp = m->cert_fp});
  if (!listed) return Fail(listed.error());
  if (*listed) return Fail(Refusef("tech mint {} was revoked", mint_id));

  // Success is the refusal here: a row found means the key is blocked, and only kErrNoRows leads
  // on.
  Result<db::TechDeviceBlock> block =
      db::GetTechDeviceBlock(ctx, tx, {.org_id = tx.Org(), .kid = std::string(kid)});
  if (block) return Fail(tech_live::notApproved());
  if (!Is(block.error(), store::kErrNoRows)) return Fail(block.error());

  // The transaction's org, and the mint's person: an id this system made.
  const OrgID& org = tx.Org();
  const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", m->user_id));
  std::optional<db::TechDevice> row;
  Result<db::TechDevice> d =
      db::GetTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user});
  if (d)
    row = std::move(*d);
  else if (!Is(d.error(), store::kErrNoRows))
    return Fail(d.error());

  // A local approval of an outside person's device is decided by localOutsideStands alone, with no
  // second try at the outside record. A plain approval is enough unless home_only says that the
  // home decides alone. In that case, as with a missing, pending or revoked row, the outside
  // record is asked.
  if (row && row->status == TechDeviceStatus::kApproved) {
    if (row->outside_local && row->outside_home) {
      Result<bool> ok = tech_live::localOutsideStands(ctx, tx, *row, home, now);
      if (!ok) return Fail(ok.error());
      if (!*ok) return Fail(tech_live::notApproved());
      return m;
    }
    if (!home_only) return m;
    if (!home_only(user)) return m;
  }
  Result<bool> ok = tech_live::outsideRecordStands(ctx, tx, org, kid, user, row, home);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(tech_live::notApproved());
  return m;
}

Result<int64_t> revokeLiveTechMints(Core& /*c*/, const Context& ctx, store::Tx& tx,
                                    const OrgID& org, const KeyID& kid,
                                    const std::optional<PersonID>& user, std::string_view reason) {
  Result<std::vector<db::TechMint>> live =
      !user ? db::ListLiveTechMintsByKid(ctx, tx, {.org_id = org, .kid = kid})
            : db::ListLiveTechMintsByKidUser(
                  ctx, tx, {.org_id = org, .kid = kid.Text(), .user_id = user->Text()});
  if (!live) return Fail(live.error());
  for (const db::TechMint& m : *live) {
    // Both writes run in the caller's transaction, so when a later mint fails, rolling back undoes
    // the earlier ones as well.
    KORVEL_TRY(db::InsertBlocklist(ctx, tx,
                                   {.org_id = org,
                                    .fp = m.cert_fp,
                                    .reason = std::string(reason),
                                    .cert_not_after = m.not_after}));
    KORVEL_TRY(db::SetTechMintState(ctx, tx, {.org_id = org, .id = m.id, .state = "revoked"}));
  }
  KORVEL_TRY(Bump(ctx, tx));
  // Counts the mints whose state changed, including one whose certificate was on the blocklist
  // already.
  return static_cast<int64_t>(live->size());
}

}  // namespace korvel::core
