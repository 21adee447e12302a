/*
 * Decides whether tag names are on an org's list, counting both its rows and the built-in names,
 * and adds missing names as rows. RequireListed is the gate before a write: it locks the matching
 * rows, then refuses at the first name that fails. To suggest a near name, didYouMean folds the
 * asked name and the candidates with foldGroup and compares them by editDistance. Rows are read
 * and inserted through the caller's transaction, so what listUnlisted adds stands or falls with
 * it.
 */
#include "core/netpolicy/groups.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <numeric>

#include "base/gotext.h"
#include "core/netpolicy/names.h"
#include "core/service/errors.h"
#include "policy/issuance/records.h"
#include "store/conn.h"
#include "store/db/groups.h"
#include "store/db/org_lifecycle.h"
#include "store/db/tag_lists.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// The empty test comes before name[0] is read. "a-1" passes, while "1a", "-a" and "Web" fail.
bool GroupNameOK(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

bool BuiltInGroup(std::string_view name) {
  const auto& r = policy::issuance::ReservedGroups;
  return std::find(r.begin(), r.end(), name) != r.end();
}

Result<std::map<std::string, db::Group>> listedRows(const Context& ctx, store::Tx& tx) {
  auto rows = KORVEL_TRY(db::ListGroupRows(ctx, tx, tx.Org()));
  std::map<std::string, db::Group> out;
  for (db::Group& g : rows) {
    // The key is a copy: moving g.name into it would leave the stored row without its name.
    std::string name = g.name;
    out.emplace(std::move(name), std::move(g));
  }
  return out;
}

std::vector<std::string> listedNames(const std::map<std::string, db::Group>& rows) {
  std::vector<std::string> names(policy::issuance::ReservedGroups.begin(),
                                 policy::issuance::ReservedGroups.end());
  for (const auto& [name, row] : rows) names.push_back(name);
  // A built-in name that is also a row comes out once.
  return dedupe(std::span<const std::string>(names));
}

std::string foldGroup(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = ::korvel::detail::DecodeRune(name, i);
    i += n;
    UChar32 low = u_tolower(static_cast<UChar32>(r));
    // U8_APPEND_UNSAFE doesn't check for room, so the buffer must hold the longest UTF-8 sequence.
    // Characters are encoded afresh because lower-casing can change their byte length.
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, low);
    out.append(buf, static_cast<size_t>(len));
  }
  // "Dev_Ops" ends as "dev-ops", so case and underscores cost nothing in the distance.
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) {
  // Two rows stand in for the full table: prev[j] is the distance from the first i bytes of a to
  // the first j bytes of b. For "ab" and "b", prev goes from 0,1 to 1,1 to 2,1, and the answer is
  // 1.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  std::iota(prev.begin(), prev.end(), size_t{0});
  for (size_t i = 0; i < a.size(); ++i) {
    cur[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      size_t cost = a[i] == b[j] ? 0 : 1;
      cur[j + 1] = std::min({prev[j] + cost, cur[j] + 1, prev[j + 1] + 1});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With an empty a the loop never runs and this is
  // b's length.
  return prev[b.size()];
}

std::string didYouMean(std::string_view name, const std::vector<std::string>& candidates) {
  std::string folded = foldGroup(name);
  // The comparison below is strict, so a distance of 2 can still win and 3 can't. "Servr" folds to
  // "servr" and picks "server" at distance 1.
  size_t best = 3;
  std::string pick;
  for (const std::string& c : candidates) {
    size_t d = editDistance(folded, foldGroup(c));
    if (d < best) {
      best = d;
      pick = c;
    }
  }
  return pick;
}

namespace {

// The refusal of one unlisted name, by whether it could be listed and
// whether a listed name is near.
Error unlistedRefusal(std::string_view op, std::string_view name, std::string_view suggestion) {
  // The create command is offered only for a name that passes the naming rule.
  if (GroupNameOK(name)) {
    if (!suggestion.empty())
      return Refusef(
          "{}: the tag {} isn't on the org's list (did you mean {}?): an Admin adds it with "
          "`korvel group create --name {}`",
          op, name, suggestion, name);
    return Refusef(
        "{}: the tag {} isn't on the org's list: an Admin adds it with `korvel group create "
        "--name {}`",
        op, name, name);
  }
  if (!suggestion.empty())
    return Refusef(
        "{}: the tag {} isn't on the org's list, and can't be (lowercase letters, digits and "
        "dashes): did you mean {}?",
        op, name, suggestion);
  return Refusef(
      "{}: the tag {} isn't on the org's list, and can't be (lowercase letters, digits and "
      "dashes): use a listed tag",
      op, name);
}

}  // namespace

Status RequireListed(const Context& ctx, store::Tx& tx, std::string_view op,
                     const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  // Sorting first makes the refusal independent of the order the caller gave.
  std::vector<std::string> sorted = dedupe(std::span<const std::string>(names));
  // The lock answers which names are rows, as the whole list would; the
  // list itself is read only for the suggestion of a refusal.
  std::vector<std::string> rows =
      KORVEL_TRY(db::KeyShareGroupRows(ctx, tx, {.org_id = tx.OrgID, .names = sorted}));
  for (const std::string& name : sorted) {
    // Tested before the rows, so a system name is refused even if a row has that name.
    if (SystemName(name))
      return Fail(Refusef(
          "{}: {} is reserved (Korvel's own name: a grant's \"the partner picks\" marker or a "
          "share label), never a tag",
          op, name));
    // Built-in names pass without needing a row.
    if (BuiltInGroup(name) || std::find(rows.begin(), rows.end(), name) != rows.end()) continue;
    auto listed = KORVEL_TRY(listedRows(ctx, tx));
    return Fail(unlistedRefusal(op, name, didYouMean(name, listedNames(listed))));
  }
  return Ok();
}

Result<std::vector<std::string>> listUnlisted(const Context& ctx, store::Tx& tx,
                                              std::string_view actor, std::string_view source,
                                              const std::vector<std::string>& names) {
  auto rows = KORVEL_TRY(listedRows(ctx, tx));
  std::vector<std::string> added;
  for (const std::string& name : dedupe(std::span<const std::string>(names))) {
    // Names already listed are skipped before the cap test, so a full list still accepts them.
    if (name.empty() || rows.contains(name) || SystemName(name) || BuiltInGroup(name)) continue;
    // rows isn't updated by the inserts, so added is counted with it. One below the cap, the first
    // new name goes in and the second is refused. Rows inserted before a refusal stay in the
    // transaction, so the caller must let it fail.
    if (static_cast<int64_t>(rows.size() + added.size()) >= kTagCap)
      return Fail(Refusef("listing {} would pass the org's cap of {} tags", name, kTagCap));
    KORVEL_TRY(db::InsertGroupRow(ctx, tx,
                                  {.org_id = tx.Org(),
                                   .name = name,
                                   .description = "",
                                   .techs_may_apply = false,
                                   .legacy = !GroupNameOK(name),
                                   .seeded_from = {std::string(source)},
                                   .created_by = std::string(actor)}));
    added.push_back(name);
  }
  return added;
}

Result<db::Group> getListedRow(const Context& ctx, store::Tx& tx, std::string_view name) {
  if (BuiltInGroup(name))
    return Fail(Refusef("{} is a built-in tag: it is never set by hand", name));
  auto row = db::GetGroupRow(ctx, tx, {.org_id = tx.Org(), .name = std::string(name)});
  // A found row and any store error other than "no rows" go back as they are; only a missing row
  // goes on to the suggestion.
  if (row || !Is(row.error(), store::kErrNoRows)) return row;
  auto rows = KORVEL_TRY(listedRows(ctx, tx));
  std::string hint = didYouMean(name, listedNames(rows));
  if (hint.empty())
    return Fail(Error::Wrap(kErrNotFound, fmt::format("the tag {} isn't on the org's list", name)));
  return Fail(Error::Wrap(
      kErrNotFound,
      fmt::format("the tag {} isn't on the org's list (did you mean {}?)", name, hint)));
}

}  // namespace korvel::core
