/*
 * Reads or switches two instance settings, the home-approval source and the treatment of old home
 * clients, for a named actor. An empty target just reads. A bad word is refused before any
 * transaction, while a good one is stored in one transaction with its audit line. The source can
 * also be refused inside the transaction, when the audit stamp doesn't match the build. Logging
 * and reporting come after the transaction has succeeded, so a switch that wasn't stored isn't
 * announced as stored.
 */
#include "core/home/homeswitch.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/home/homesource.h"
#include "core/org/orgdelete_records.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Has no audit stamp, because this refusal happens before the instance row is read; the next
// record, for refusals made with the row at hand, carries it.
struct sourceRefusedDetail {
  std::string build;
  std::string to;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(sourceRefusedDetail, (), (build, to, error))

struct sourceRowRefusedDetail {
  std::string build;
  std::string audit_clean;
  std::string to;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(sourceRowRefusedDetail, (), (build, audit_clean, to, error))

struct sourceSetDetail {
  std::string build;
  std::string audit_clean;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(sourceSetDetail, (), (build, audit_clean, to))

struct oldRefusedDetail {
  std::string to;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(oldRefusedDetail, (), (to, error))

struct oldSetDetail {
  std::string to;
};
BOOST_DESCRIBE_STRUCT(oldSetDetail, (), (to))

// A refusal before any transaction: its own instance line, unless dry run;
// both errors when that line fails too.
template <class D>
Error refusedBefore(Core& c, const Context& ctx, std::string_view actor, std::string_view verb,
                    std::string_view subject, const D& detail, Error refusal) {
  if (store::IsDryRun(ctx)) return refusal;
  // The line is written apart from any switch. If it fails, the refusal still comes first in the
  // joined error, so the caller learns why the request was turned down.
  Status line = instanceAudit(c, ctx, actor, verb, subject, detail);
  if (!line) return Error::Join({std::move(refusal), line.error()});
  return refusal;
}

// Sends the same properties to the log, as one JSON string, and to the integrations, as a map.
// c.Integrations must be set, as it is used unchecked.
void reportSwitch(Core& c, const Context& ctx, std::string_view msg, std::string_view event,
                  const std::map<std::string, std::string>& props) {
  LogRecord("INFO", msg, {{"props", json::Marshal(props)}});
  c.Integrations->Report(ctx, event, props);
}

}  // namespace

Result<HomeSourceState> HomeSourceAs(Core& c, const Context& ctx, std::string_view build,
                                     std::string_view target, std::string_view actor) {
  std::optional<Error> before;
  // The build is checked before the target, so even a plain read is refused without one:
  // "deciding" couldn't be worked out. The word check also runs on an empty target, but its result
  // is then ignored, since empty means read.
  if (build.empty())
    before =
        Refusef("this control doesn't know its build: the source is read for the build it runs");
  else if (Status w = CheckHomeSourceWord(target); !target.empty() && !w)
    before = w.error();
  if (before)
    return Fail(refusedBefore(
        c, ctx, actor, "home-approval.source.refused", target,
        sourceRefusedDetail{
            .build = std::string(build), .to = std::string(target), .error = before->text()},
        *before));

  HomeSourceState state{.build = std::string(build)};
  // Lives outside the lambda so that a refusal can leave the transaction without being its
  // failure.
  std::optional<Error> refusal;
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<store::db::GetHomeApprovalSourceRow> got = store::db::LockHomeApprovalSource(ctx, tx);
    if (!got && Is(got.error(), store::kErrNoRows)) return Fail(Error::New("no instance row"));
    store::db::GetHomeApprovalSourceRow row = KORVEL_TRY(std::move(got));
    // Filled in before the target is looked at, so a read and a refused switch both return or
    // report what the row holds.
    state.home_approval_source = row.home_approval_source;
    state.audit_clean = row.home_audit_clean;
    if (target.empty()) return Ok();
    // Example: target "signed", stamp "b1" and build "b2" make HomeSourceOf answer "db", which
    // differs from the target, so the switch is refused. "db" skips the test and can be set on any
    // build.
    if (target != "db" && HomeSourceOf(target, row.home_audit_clean, build) != target) {
      refusal = Refusef(
          "{}: the audit last ran clean on {}, this control runs {} (run home-approval-audit on it "
          "first)",
          kErrHomeAuditFirst.text(), Quote(row.home_audit_clean), Quote(build));
      // Returns the status of the audit write, not the refusal: a failed status would end the
      // transaction as failed, and the line about the refusal belongs to that transaction.
      return writeInstanceAudit(ctx, tx, actor, "home-approval.source.refused", target,
                                sourceRowRefusedDetail{.build = std::string(build),
                                                       .audit_clean = row.home_audit_clean,
                                                       .to = std::string(target),
                                                       .error = refusal->text()});
    }
    int64_t n = KORVEL_TRY(store::db::SetHomeApprovalSource(ctx, tx, std::string(target)));
    if (n != 1) return Fail(Error::New("no instance row"));
    // Brings the state up to the value just written; otherwise "deciding" below would be worked
    // out from the old word.
    state.home_approval_source = std::string(target);
    state.set = std::string(target);
    return writeInstanceAudit(ctx, tx, actor, "home-approval.source", target,
                              sourceSetDetail{.build = std::string(build),
                                              .audit_clean = row.home_audit_clean,
                                              .to = std::string(target)});
  });
  if (!st) return Fail(st.error());
  // Can differ from the stored word: "signed" stored with a stamp from another build still decides
  // as "db".
  state.deciding = HomeSourceOf(state.home_approval_source, state.audit_clean, build);
  // Comes before the refusal is returned, so a switch refused over the stamp is reported as well,
  // with refused "true".
  if (!target.empty()) reportHomeSource(c, ctx, state, target, refusal);
  if (refusal) return Fail(*refusal);
  return state;
}

// On a refusal, "to" is the word asked for and "home_approval_source" the one still stored, for
// example "signed" and "db".
void reportHomeSource(Core& c, const Context& ctx, const HomeSourceState& state,
                      std::string_view target, const std::optional<Error>& refusal) {
  reportSwitch(c, ctx, "core: home_approval_source set", "korvel.report.control.home-source",
               {{"build", state.build},
                {"to", std::string(target)},
                {"home_approval_source", state.home_approval_source},
                {"audit_clean", state.audit_clean},
                {"deciding", state.deciding},
                {"refused", refusal ? "true" : "false"}});
}

Result<std::map<std::string, std::string>> HomeOldClientsAs(Core& c, const Context& ctx,
                                                            std::string_view target,
                                                            std::string_view actor) {
  // Unlike the source, this setting depends on neither build nor audit: the word alone decides.
  if (!target.empty() && target != "serve" && target != "refuse") {
    Error refusal =
        Error::New(fmt::format("home_old_clients is serve or refuse, not {}", Quote(target)));
    return Fail(refusedBefore(c, ctx, actor, "home-approval.old-clients.refused", target,
                              oldRefusedDetail{.to = std::string(target), .error = refusal.text()},
                              refusal));
  }
  std::string value;
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<std::string> got = store::db::LockHomeOldClients(ctx, tx);
    if (!got && Is(got.error(), store::kErrNoRows))
      return Fail(Error::New("core: no instance row"));
    value = KORVEL_TRY(std::move(got));
    if (target.empty()) return Ok();
    int64_t n = KORVEL_TRY(store::db::SetHomeOldClients(ctx, tx, std::string(target)));
    // A row that vanished or an update that missed it fails here, before value changes and before
    // an audit line claims a switch.
    if (n != 1) return Fail(Error::New("core: no instance row"));
    value = std::string(target);
    return writeInstanceAudit(ctx, tx, actor, "home-approval.old-clients", target,
                              oldSetDetail{.to = std::string(target)});
  });
  if (!st) return Fail(st.error());
  std::map<std::string, std::string> out{{"home_old_clients", value}};
  if (!target.empty()) {
    // No refusal is passed, since a bad word has returned long before this point.
    reportHomeOldClients(c, ctx, value, target, std::nullopt);
    // Marks a switch: a read gives home_old_clients alone, while a switch to "refuse" gives both
    // keys with "refuse".
    out["set"] = std::string(target);
  }
  return out;
}

// value is the setting after the call and target the word asked for; refused is "true" just when
// an error is passed in.
void reportHomeOldClients(Core& c, const Context& ctx, std::string_view value,
                          std::string_view target, const std::optional<Error>& refusal) {
  reportSwitch(c, ctx, "core: home_old_clients set", "korvel.report.control.home-old-clients",
               {{"to", std::string(target)},
                {"home_old_clients", std::string(value)},
                {"refused", refusal ? "true" : "false"}});
}

}  // namespace korvel::core
