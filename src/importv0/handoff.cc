/*
 * Marks the devices a cohort names as ready for handoff, or takes the marks back when cancel is
 * set. Handoff works in one transaction of the org: it checks the current trust doc, picks the
 * active devices that matches accepts, notes a refusal on those that can't be marked, marks the
 * rest, then calls Bump and writes an audit entry. The outcome reaches the caller through the
 * report, refused devices included, and a failed run counts no marks there.
 */
#include "importv0/handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "base/enum_text.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/importv0.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::importv0 {

// How a cohort names its devices: every one, by id, ring, group or address;
// the text before the cohort's first colon.
enum class CohortKind : uint8_t { kAll, kIds, kRing, kGroup, kV4 };

}  // namespace korvel::importv0

namespace korvel {

// The cohort's own refusal names a text of no kind, so this error is never
// shown.
template <>
struct EnumTexts<importv0::CohortKind> {
  static constexpr auto kList =
      std::to_array<EnumText<importv0::CohortKind>>({{importv0::CohortKind::kAll, "all"},
                                                     {importv0::CohortKind::kIds, "ids"},
                                                     {importv0::CohortKind::kRing, "ring"},
                                                     {importv0::CohortKind::kGroup, "group"},
                                                     {importv0::CohortKind::kV4, "v4"}});
  static const Error& Unknown() {
    static const Error kUnknown = NewError("unknown cohort kind");
    return kUnknown;
  }
};

}  // namespace korvel

namespace korvel::importv0 {
namespace handoff_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// Whole items are compared, without trimming: "d1" isn't found in "d10,d2", and in "d1, d2" the
// second item is " d2".
bool listed(std::string_view list, std::string_view v) {
  size_t i = 0;
  for (;;) {
    size_t j = list.find(',', i);
    if (list.substr(i, j == std::string_view::npos ? j : j - i) == v) return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

struct AgentVersion {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(AgentVersion, (), (version))

struct Detail {
  bool cancel = false;
  int64_t marked = 0;
  int64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(Detail, (), (cancel, marked, epoch))

}  // namespace handoff_cc

using namespace handoff_cc;

// Gives the number before the first point: "v2.3.1" and "2" both give 2. Empty, non-numeric or
// overflowing text, such as "dev" or "2-rc1", gives 0, which Handoff counts as older than v2.
int64_t AgentMajor(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  v = v.substr(0, v.find('.'));
  if (v.starts_with("+")) v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

Result<bool> matches(std::string_view cohort, std::string_view id, std::string_view ring,
                     std::string_view v4, const std::vector<std::string>& groups) {
  const size_t colon = cohort.find(':');
  const Result<CohortKind> kind = ParseEnum<CohortKind>(cohort.substr(0, colon));
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : cohort.substr(colon + 1);
  // "all" needs no list; every other kind names one after the colon.
  if (kind && (*kind == CohortKind::kAll || colon != std::string_view::npos)) {
    switch (*kind) {
      case CohortKind::kAll:
        return true;
      case CohortKind::kIds:
        return listed(rest, id);
      case CohortKind::kRing:
        // "ring:default" is another spelling of "ring:main".
        return (rest == "default" ? "main" : rest) == ring;
      case CohortKind::kGroup:
        // One group name only: a comma in rest is part of the name, not a separator.
        return std::find(groups.begin(), groups.end(), rest) != groups.end();
      case CohortKind::kV4:
        return listed(rest, v4);
    }
  }
  // Reached by an unknown kind and also by a known one without its list, such as "ids".
  return Fail(core::Refusef(
      "cohort {}: use all, ids:<dev,...>, ring:<ring>, group:<group> or v4:<addr,...>",
      Quote(cohort)));
}

Status Handoff(const Context& ctx, core::Core& c, std::string_view org, std::string_view cohort,
               bool allow_pending, bool cancel, std::string_view actor, HandoffReport* report) {
  HandoffReport& r = *report;
  // Resets the whole report, so nothing from an earlier call shows through if this one fails
  // early.
  r = HandoffReport{.org = std::string(org), .cohort = std::string(cohort), .cancel = cancel};
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Comes before any device is read, and a cancel needs it as well.
    auto trust = db::GetCurrentTrustDoc(ctx, tx, tx.Org());
    if (!trust || trust->controller_id != c.ControllerID)
      return Fail(core::Refusef(
          "no epoch-1 trust doc naming this controller: run trust prepare-legacy, the root "
          "ceremony, then trust import-signed"));
    r.epoch = trust->epoch;
    std::vector<CohortDevice> selected;
    for (const auto& d : KORVEL_TRY(db::HandoffDevices(ctx, tx, r.org))) {
      if (!KORVEL_TRY(matches(cohort, d.id, d.ring, d.v4, d.groups)) ||
          d.status != DeviceStatus::kActive)
        continue;
      AgentVersion agent;
      // Unreadable agent text leaves an empty version, which AgentMajor turns into 0.
      if (!json::Unmarshal(d.agent.text, &agent)) agent = {};
      CohortDevice cd{.dev = d.id,
                      .v4 = d.v4,
                      .name = d.name,
                      .agent = agent.version,
                      .transport = d.transport,
                      .handoff_ready = d.handoff_ready};
      // A refusal doesn't end the run; the device goes into the report with its reason. A cancel
      // skips the version test, so a mark can be withdrawn from an agent of any version.
      if (d.transport != "bridge")
        cd.refused = "already on v1";
      else if (!cancel && !allow_pending && AgentMajor(agent.version) < 2)
        cd.refused = "agent " + agent.version +
                     " isn't agent v2 (use --allow-pending to include it: it ignores the doc "
                     "and keeps working)";
      selected.push_back(std::move(cd));
    }
    if (selected.empty())
      return Fail(core::Refusef("the cohort {} selects no active imported device", Quote(cohort)));
    for (CohortDevice& cd : selected) {
      if (cd.refused.empty()) {
        KORVEL_TRY(db::HandoffMark(ctx, tx, {.org_id = tx.Org(), .id = cd.dev, .ready = !cancel}));
        cd.handoff_ready = !cancel;
        ++r.marked;
      }
      r.devices.push_back(cd);
    }
    // A mixed cohort succeeds with its refused devices listed; only when none could be marked does
    // the run fail, with all reasons joined as "d1: already on v1; d2: already on v1".
    if (r.marked == 0) {
      std::string why;
      for (const CohortDevice& cd : r.devices)
        why += (why.empty() ? "" : "; ") + cd.dev + ": " + cd.refused;
      return Fail(core::Refusef("no device in the cohort can be marked: {}", why));
    }
    // Runs only once at least one device is marked, and inside the same transaction as the marks.
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, actor, "device.handoff", cohort,
                Detail{.cancel = cancel, .marked = r.marked, .epoch = r.epoch});
    return Ok();
  });
  if (!st) {
    // Nothing was written: the rolled-back marks are not reported.
    for (CohortDevice& cd : r.devices)
      if (cd.refused.empty()) cd.handoff_ready = !cd.handoff_ready;
    r.marked = 0;
    return st;
  }
  // Set only after InOrg has returned success; the failure path above never reaches it.
  r.ok = r.marked > 0;
  return Ok();
}

}  // namespace korvel::importv0
