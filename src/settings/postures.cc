/*
 * Works out which values count for an org from the settings it has stored. The posture is read
 * first, then the registry rows go one by one through Effective1 with it, and Overlay gathers the
 * answers into a new map. Move overlays the map twice, before and after the change, and compares
 * the shown texts. Version hashes what is stored, not what counts, so a preset leaves it
 * unchanged. The passed maps are left as they were; saving a result is up to the caller.
 */
#include "settings/postures.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"

namespace korvel::settings {
namespace {

bool IsSecurity(const Setting& row) { return row.Group == "security"; }

std::string QuotedJson(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

}  // namespace

const std::vector<Floor>& Floors() {
  static const std::vector<Floor> floors = {
      {"F1", "A passkey per tech connect, verified by the signer", {185, 572}},
      {"F2",
       "A tech certificate lives at most 10 h; both tech lifetime settings are refused past it",
       {185, 574}},
      {"F3", "Writes only from an approved admin device", {209}},
      {"F4", "The SSO re-check on every write for a person with SSO", {202}},
      {"F5",
       "A security-setting or posture change takes a fresh passkey, never batched or windowed, "
       "audited and told",
       {372, 571, 574}},
      {"F6",
       "Owner acts are signed by the Owner's passkey at the signer; Owners never use SSO",
       {460}},
      {"F7",
       "A step-up ticket lives at most 120 s and is used once; passkeys are user-verified",
       {182, 201}},
      {"F8",
       "The write window covers writes at most 12 h after the last passkey; never Owner acts, "
       "tech connects or the never-window list",
       {571, 574}},
      {"F9", "A session lasts at most 16 h; an org may only shorten it", {488, 575}},
      {"F10", "Audit is always written and kept 365 days; export is always open", {544}},
      {"F11", "Outside-device first-use alerts and the client's local revoke", {207, 504}},
      {"F12",
       "Dezu never authorizes an Owner act; a browser key never pre-approves a join",
       {551, 530, 536}},
      {"F13", "Code and invite maxima: device code 7 d, fleet code 30 d, invites 7 d", {533}},
      {"F14",
       "A home org's signed device approval counts at most 60 min before it is asked again",
       {207, 504, 574, 599}},
      {"F15",
       "A client's local approval of an outside person's device, while the home can't answer, "
       "lasts at most 7 days",
       {207, 574, 599}},
  };
  return floors;
}

Posture PostureOf(const StoredMap& stored) {
  auto it = stored.find("security_posture");
  if (it == stored.end()) return "standard";
  // The match is exact and case-sensitive. Invalid JSON, a bare 1 and "Strict" with a capital all
  // miss it and fall through to strict, so a damaged row cannot relax an org.
  Result<boost::json::value> v = json::Parse(it->second);
  if (v && v->is_string()) {
    std::string_view s = v->get_string();
    if (std::find(AllPostures.begin(), AllPostures.end(), s) != AllPostures.end())
      return std::string(s);
  }
  return "strict";
}

std::string Raw(std::string_view text, const Setting& row) {
  // Must come before the general quoting below. It applies to duration rows alone: an enum row
  // such as write_window lists "0" among its values, and "0s" would fail its membership check.
  if (row.Kind == SettingKind::kDuration && text == "0") return QuotedJson("0s");
  if (row.Kind == SettingKind::kEnum || row.Kind == SettingKind::kDuration) return QuotedJson(text);
  return std::string(text);
}

std::optional<std::string> Effective1(std::string_view stored, bool has_row,
                                      std::string_view posture, const Setting& row) {
  // Returned unparsed, so even unreadable text of a non-security setting passes through as stored.
  if (!IsSecurity(row)) {
    if (has_row) return std::string(stored);
    return std::nullopt;
  }
  if (has_row) {
    // Parse before the ceiling check, since PastCeiling compares display texts, not JSON. With a
    // ceiling of 100, a stored 500 gives 100, while "many" in quotes does not parse and gives the
    // fallback.
    Result<std::string> text = row.Parse(stored);
    if (!text) return Raw(row.Fallback, row);
    if (row.PastCeiling(*text)) return Raw(row.Ceiling, row);
    // Hands back the stored JSON rather than the parsed text, so a good value keeps its own
    // spelling.
    return std::string(stored);
  }
  auto preset = row.Postures.find(posture);
  if (preset == row.Postures.end()) return std::nullopt;
  return Raw(preset->second, row);
}

StoredMap Overlay(const StoredMap& stored) {
  // Starting from a copy keeps keys the registry does not know, because the loop below visits
  // registry rows only.
  StoredMap out = stored;
  const Posture p = PostureOf(stored);
  for (const Setting& row : Registry()) {
    auto it = stored.find(row.Key);
    const bool has = it != stored.end();
    std::optional<std::string> v =
        Effective1(has ? std::string_view(it->second) : std::string_view(), has, p, row);
    if (v)
      out.insert_or_assign(row.Key, std::move(*v));
    else if (has)
      out.erase(row.Key);
  }
  return out;
}

// Walks the registry rather than the map, whose order is alphabetical.
std::vector<std::string> Pins(const StoredMap& stored) {
  std::vector<std::string> pins;
  for (const Setting& row : Registry())
    if (row.InPostures() && stored.contains(row.Key)) pins.push_back(row.Key);
  return pins;
}

MoveResult Move(const StoredMap& stored, std::string_view t) {
  MoveResult r;
  r.Stored = stored;
  // The org's own values must go, or they would win over the new posture's presets. Settings
  // without presets stay.
  for (const std::string& key : Pins(stored)) r.Stored.erase(key);
  r.Stored.insert_or_assign("security_posture", QuotedJson(t));
  const StoredMap before = Overlay(stored);
  const StoredMap after = Overlay(r.Stored);
  auto show = [](const Setting& row, const StoredMap& m) {
    auto it = m.find(row.Key);
    // A key absent from the overlay shows as the row's default text.
    if (it == m.end()) return row.Show({}, false);
    return row.Show(it->second, true);
  };
  for (const Setting& row : Registry()) {
    if (!IsSecurity(row) || row.Key == "security_posture") continue;
    std::string from = show(row, before);
    std::string to = show(row, after);
    if (from == to) continue;
    // Worked out before the push below, which moves both strings away.
    const bool looser = row.Looser(to, from);
    r.Changes.push_back({row.Key, std::move(from), std::move(to), looser});
  }
  return r;
}

std::string Version(const StoredMap& stored) {
  Sha256Hasher h;
  for (const Setting& row : Registry()) {
    if (!IsSecurity(row)) continue;
    auto it = stored.find(row.Key);
    // An unset row adds nothing, so setting a value explicitly changes the version even when it
    // equals the preset.
    if (it == stored.end()) continue;
    Result<std::string> text = row.Parse(it->second);
    h.Update(row.Key);
    h.Update("=");
    if (text) {
      h.Update(*text);
    } else {
      // Marks raw JSON that did not parse, so the hash still follows changes to an unreadable
      // value.
      h.Update("?");
      h.Update(it->second);
    }
    h.Update("\n");
  }
  Digest d = h.Finish();
  return HexEncode(d).substr(0, 16);
}

}  // namespace korvel::settings
