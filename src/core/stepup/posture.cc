/*
 * Shows an org's security posture and moves the org to another one. postureView builds the view
 * from the stored settings, including a version that the caller hands back to SetPosture, which
 * refuses the move if the settings no longer give that version. The resulting PostureMove is both
 * the answer and the content of the audit entry.
 */
#include "core/stepup/posture.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/db/orgs.h"
#include "store/db/settings.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// The keys inside a change are capitalised, unlike the outer ones, and an empty list is written as
// null, not as []. Readers of this JSON depend on both.
void JsonWrite(json::Writer& w, const PostureMove& m) {
  auto text = [&](std::string_view k, std::string_view v) {
    w.Key(k);
    w.String(v);
  };
  w.BeginObject();
  text("from", m.from);
  text("to", m.to);
  w.Key("changes");
  if (m.changes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const settings::Change& ch : m.changes) {
      w.BeginObject();
      text("Key", ch.Key);
      text("From", ch.From);
      text("To", ch.To);
      w.Key("Looser");
      w.Bool(ch.Looser);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("needs_owner");
  w.Bool(m.needs_owner);
  w.EndObject();
}

PostureView postureView(const SettingsMap& stored) {
  PostureView v{.posture = settings::PostureOf(stored),
                .pins = settings::Pins(stored),
                .version = settings::Version(stored)};
  v.custom = !v.pins.empty();
  const SettingsMap eff = settings::Overlay(stored);
  for (const settings::Setting& row : settings::Registry()) {
    // The posture has a registry row in this same group, but the view carries it in v.posture, so
    // it isn't repeated as a row.
    if (row.Group != "security" || row.Key == "security_posture") continue;
    auto it = eff.find(row.Key);
    // The source is tested in order: a key the org has stored is "own" even if the postures cover
    // it too. The value comes from the overlaid settings, and a key absent there is shown by
    // Show({}, false).
    PostureRow r{.key = row.Key,
                 .label = row.Label,
                 .help = row.Help,
                 .value = it == eff.end() ? row.Show({}, false) : row.Show(it->second, true),
                 .source = stored.contains(row.Key) ? "own"
                           : row.InPostures()       ? "posture"
                                                    : "default",
                 .postures = {row.Postures.begin(), row.Postures.end()},
                 .tighten = row.Tighten,
                 .loosen = row.Loosen};
    // Rows of other kinds keep an empty list of values.
    if (row.Kind == settings::SettingKind::kEnum || row.Kind == settings::SettingKind::kBool)
      r.values = row.Values;
    v.rows.push_back(std::move(r));
  }
  for (const settings::Floor& f : settings::Floors()) v.floors.push_back(f.Text);
  return v;
}

Result<PostureView> ShowPosture(Core& c, const Context& ctx, const OrgID& org) {
  PostureView v;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    v = postureView(KORVEL_TRY(RawSettings(ctx, tx)));
    return Ok();
  }));
  return v;
}

Result<PostureMove> SetPosture(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view posture, std::string_view version,
                               std::string_view actor, bool may_loosen) {
  if (std::ranges::find(settings::AllPostures, posture) == settings::AllPostures.end())
    return Fail(Refusef("the posture is relaxed, standard or strict"));
  PostureMove out{.to = std::string(posture)};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Locked before the read, so that another move taking this lock can't slip in between the
    // version check and the writes.
    KORVEL_TRY(lockSettings(ctx, tx, org));
    SettingsMap stored = KORVEL_TRY(RawSettings(ctx, tx));
    // An empty version never matches: a move always rests on a read.
    if (version.empty() || settings::Version(stored) != version)
      return Fail(Refusef(
          "the org's security settings changed since you read them: read them again (posture "
          "show)"));
    out.from = settings::PostureOf(stored);
    // An org with pins on top of standard reads "custom(standard)".
    if (!settings::Pins(stored).empty()) out.from = "custom(" + out.from + ")";
    settings::MoveResult mv = settings::Move(stored, posture);
    // One loosening change is enough to need an Owner, however many others tighten; all the
    // loosening keys are gathered so that the refusal can name them. The keys are copied, as
    // mv.Changes is moved away before the message is built.
    std::vector<std::string> looser;
    for (const settings::Change& ch : mv.Changes)
      if (ch.Looser) looser.push_back(ch.Key);
    out.changes = std::move(mv.Changes);
    out.needs_owner = !looser.empty();
    if (out.needs_owner && !may_loosen)
      return Fail(Refusef(
          "only an Owner moves the org to {}: it loosens {}; any Admin may move it stricter",
          posture, fmt::join(looser, ", ")));
    // Removes the stored keys that the move drops: with a and b stored and only a in mv.Stored, b
    // is deleted. Kept keys aren't rewritten.
    for (const auto& [key, value] : stored) {
      if (mv.Stored.contains(key)) continue;
      KORVEL_TRY(db::DeleteOrgSetting(ctx, tx, {.org_id = org, .key = key}));
    }
    // The value is stored as JSON, so strict goes in with its quotes.
    KORVEL_TRY(db::SetOrgSetting(ctx, tx,
                                 {.org_id = org,
                                  .key = "security_posture",
                                  .value = {json::Marshal(std::string(posture))}}));
    // Runs in the same transaction as the writes, so an error here undoes the deletions and the
    // new posture together.
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "org.posture.set", org, out);
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
