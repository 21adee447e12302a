#include "adminapi/adminapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "adminapi/browser.h"
#include "adminapi/verbs_common.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ids_json.h"
#include "base/mutex.h"
#include "base/org_status.h"
#include "bugreport/errors.h"
#include "core/core.h"
#include "core/fleet/codes.h"
#include "core/identity/actor_role.h"
#include "core/identity/browser.h"
#include "core/identity/carried.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/people/session_length.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/stepup.h"
#include "core/stepup/stepup_batch.h"
#include "core/stepup/write_window.h"
#include "grants/errors.h"
#include "protocol/replay.h"
#include "store/conn.h"
#include "store/db/admin_idempotency.h"
#include "store/db/orgs.h"
#include "store/locks.h"
#include "store/pool.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Response;

namespace dispatch {

// "voucher": a first visit's credential, kept in the idempotency record of
// the write that made it.
constexpr std::array<std::string_view, 7> kSecretResults{
    "code", "link", "install", "invite", "owner_invite", "ignition", "voucher"};
constexpr std::array<std::string_view, 4> kSecretArgs{"code", "bundle", "sso_token", "report"};

Response refuse(std::string text, std::string_view code) {
  return Response{.ok = false, .error = std::move(text), .code = std::string(code)};
}

json::RawJson rawOf(const boost::json::value& v) {
  // A run that answers nothing leaves the answer's result out.
  if (v.is_null()) return {};
  return json::RawJson{json::Marshal(v)};
}

// A run's answer as the result: its encoded text as it is, else its value.
json::RawJson resultOf(RunAnswer&& ran) {
  if (!ran.encoded.text.empty()) return std::move(ran.encoded);
  return rawOf(ran.answer);
}

// An Owner acting through a browser held at level admin or below acts as
// an Admin.
void capRoles(Principal& p, const core::BrowserVerdict& v) {
  if (!v.CapsRoles()) return;
  if (std::erase(p.Roles, Role::kOwner) > 0 &&
      std::ranges::find(p.Roles, Role::kAdmin) == p.Roles.end())
    p.Roles.push_back(Role::kAdmin);
}

Response roleRefusal(const Verb& v) {
  return refuse(fmt::format("{} {} needs the {} role in this org", v.noun, v.verb, v.role),
                "refused");
}

bool hasBatchIndex(const Principal& p) { return p.StepUp && p.StepUp->idx != 0; }

// The scoped key of an idempotent write: actor, session org (second, so an
// org's purge finds its records), arguments hash and the client's key.
std::string scopedKey(const Principal& p, std::string_view args_hash, std::string_view key) {
  return fmt::format("{}|{}|{}|{}", Actor(p), p.Org, args_hash, key);
}

// The stored result of K for this verb; a failed read counts as none.
std::optional<json::RawJson> storedResult(core::Core& c, const Context& ctx, const std::string& k,
                                          const Verb& v) {
  std::optional<json::RawJson> out;
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<json::RawJson> r =
        store::db::GetAdminIdempotency(ctx, tx, {.key = k, .noun = v.noun, .verb = v.verb});
    if (r) {
      out = std::move(*r);
    } else if (!Is(r.error(), store::kErrNoRows)) {
      return Fail(r.error());
    }
    return Ok();
  });
  if (!st) return std::nullopt;
  return out;
}

void storeResult(core::Core& c, const Context& ctx, const std::string& k, const Verb& v,
                 const boost::json::value& result) {
  // A failed write is ignored: the answer stands, and a retry runs again.
  (void)c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(
        store::db::InsertAdminIdempotency(ctx, tx,
                                          {.key = k,
                                           .noun = v.noun,
                                           .verb = v.verb,
                                           .result = json::RawJson{withholdSecrets(result)}}));
    return Ok();
  });
}

// Holds the process's claim of one scoped key until destroyed.
class LocalClaim {
 public:
  LocalClaim(KeyClaims& c, std::string key) : c_(c), key_(std::move(key)) {
    {
      MutexLock l(c_.mu);
      std::shared_ptr<KeyClaims::Slot>& slot = c_.slots[key_];
      if (!slot) slot = std::make_shared<KeyClaims::Slot>();
      ++slot->users;
      slot_ = slot;
    }
    held_ = std::unique_lock<Mutex>(slot_->m);
  }
  LocalClaim(const LocalClaim&) = delete;
  LocalClaim& operator=(const LocalClaim&) = delete;
  ~LocalClaim() {
    held_.unlock();
    MutexLock l(c_.mu);
    if (--slot_->users == 0) c_.slots.erase(key_);
  }

 private:
  KeyClaims& c_;
  std::string key_;
  std::shared_ptr<KeyClaims::Slot> slot_;
  std::unique_lock<Mutex> held_;  // outlives the scope that took it
};

// What the dispatch proper yields besides its answer.
struct Marks {
  bool verified = false;  // this call checked and spent its batch item
  bool replayed = false;  // answered from its record for a batch item already done
};

// Why the principal's key may not write in its org. Its ids are the
// session's, each checked when the session resolved.
Result<std::string> notApprovedDevice(core::Core& c, const Context& ctx, const Principal& p) {
  SessionKey key = KORVEL_TRY(SessionKeyOf(p));
  PersonID user = KORVEL_TRY(PersonOf(p));
  return core::NotApprovedDevice(c, ctx, key.Org, p.Home, key.Kid, user);
}

// A session's checks before its verb runs: its org, the operator's verbs,
// the console's warp batch, the browser gate, the role, an approved device
// for a write and an old client's refusal.
std::optional<Response> sessionRefusal(Server& s, const Context& ctx, Principal& p, const Verb& v,
                                       const Args& args, core::BrowserVerdict& verdict) {
  core::Core& c = s.core();
  const std::string key = v.Key();
  Result<std::string> org = resolveOrg(s, ctx, adminclient::Str(args, "org"));
  if (!ids::TextIs(org.value_or(""), p.Org))
    return refuse("this session isn't for that org", "refused");

  if (v.OperatorOnly()) {
    std::string text = key + " is the instance operator's";
    if (!v.OperatorWhy.empty()) text += ": " + v.OperatorWhy;
    return refuse(std::move(text), "refused");
  }

  if (signedDezu(s, args, p)) {
    p.Browser.Origin = c.Access.Console.dezu;
    if (Status st = dezuBatch(s, ctx, p); !st) return refusal(st.error());
  }

  Result<core::BrowserVerdict> gate = browserGate(s, ctx, key, p, v);
  if (!gate) return refusal(gate.error());
  verdict = std::move(*gate);
  capRoles(p, verdict);

  if (!v.Needs() || !HoldsRole(p.Roles, *v.Needs())) return roleRefusal(v);

  if (v.write && !p.DeviceApproved && !v.bootstrap) {
    Result<std::string> why = notApprovedDevice(c, ctx, p);
    if (!why) return refusal(why.error());
    return refuse(std::move(*why), "refused");
  }
  if (Status st = core::OldClientRefused(c, ctx, p.Org, p.Home); !st) return refusal(st.error());
  return std::nullopt;
}

// A write's org must take changes: neither pending nor leaving nor
// deleted.
std::optional<Response> orgStateRefusal(Server& s, const Context& ctx, const Verb& v,
                                        const Args& args) {
  core::Core& c = s.core();
  const std::string key = v.Key();
  if (v.write && !orgStateExempt(key) && v.HasArg("org")) {
    // An org that doesn't resolve is the verb's own refusal; an org whose
    // status can't be read takes no change until it can.
    if (Result<std::string> org = resolveOrg(s, ctx, adminclient::Str(args, "org")); org) {
      // A text not of the org form gets the store's refusal, as it did when
      // its status was read by the text.
      Result<OrgID> id = storeOrg(*org);
      if (!id) return refusal(id.error());
      Result<OrgStatus> status = core::OrgStatusOf(c, ctx, *id);
      if (!status) return refusal(status.error());
      if (*status == OrgStatus::kPending)
        return refuse("this org is pending: its first Owner isn't bound yet, so it takes no change",
                      "refused");
      if (*status == OrgStatus::kLeaving || *status == OrgStatus::kDeleted)
        return refuse(
            fmt::format("this org is {}: it takes no change (an Owner or the operator may "
                        "cancel a deletion in progress with org delete --cancel)",
                        *status),
            "refused");
    }
  }
  return std::nullopt;
}

// The step-up a verb needs: a write window that covers it, or a verified
// step-up proof; the roles it gives, capped by the browser's verdict.
std::optional<Response> stepUpRefusal(Server& s, Context& ctx, Principal& p, const Verb& v,
                                      const Args& args, const std::string& h,
                                      const core::BrowserVerdict& verdict, Marks& marks) {
  core::Core& c = s.core();
  const std::string key = v.Key();
  const bool no_proof = !p.StepUp || (p.StepUp->ticket.empty() && p.StepUp->idx == 0);
  const std::string& warp = c.Access.Console.dezu;
  const bool via_warp = !warp.empty() && warp == p.Browser.Origin;
  std::vector<Role> roles;
  Result<SessionKey> sk = SessionKeyOf(p);
  if (!sk) return refusal(sk.error());
  if (no_proof && v.WindowEligible(args) && !via_warp) {
    Result<core::WindowPass> pass =
        core::VerifyWindow(c, ctx, p.Session, sk->Kid, sk->Org, key,
                           core::FromBrowser(c, p.Browser), p.StepUp ? p.StepUp->sso_token : "");
    if (!pass) return stepUpAnswer(pass.error());
    ctx = core::WithWindow(ctx, pass->Win);
    roles = std::move(pass->Roles);
  } else {
    Result<std::vector<Role>> got = core::VerifyStepUp(c, ctx, p.Session, sk->Kid, sk->Org, key, h,
                                                       p.StepUp ? &*p.StepUp : nullptr);
    if (!got) return refusal(got.error());
    roles = std::move(*got);
  }
  if (hasBatchIndex(p)) marks.verified = true;
  p.Roles = std::move(roles);
  capRoles(p, verdict);
  if (!v.Needs() || !HoldsRole(p.Roles, *v.Needs())) return roleRefusal(v);
  return std::nullopt;
}

Response dispatch(Server& s, const Context& base, Principal& p, const Verb& v, const Args& sent,
                  bool dry_run, const std::string& idem_key, Marks& marks) {
  core::Core& c = s.core();
  const std::string key = v.Key();
  Context ctx = base;

  std::string h = adminclient::ArgsHash(sent);
  Args args = sent;
  if (!p.Operator && !adminclient::Has(args, "org") && v.HasArg("org"))
    args["org"] = json::RawJson{json::Marshal(p.Org)};

  for (const adminclient::Arg& a : v.args)
    if (a.required && !adminclient::Has(args, a.name))
      return refuse("missing --" + a.name, "error");

  core::BrowserVerdict verdict;
  if (!p.Operator)
    if (std::optional<Response> no = sessionRefusal(s, ctx, p, v, args, verdict)) return *no;
  if (std::optional<Response> no = orgStateRefusal(s, ctx, v, args)) return *no;

  if (dry_run) {
    if (!v.dry_run)
      return refuse(key + " has no dry run (it has effects outside the database)", "refused");
    ctx = store::WithDryRun(ctx);
  }

  const bool idempotent = v.write && !idem_key.empty() && !dry_run;
  std::string k;
  std::optional<LocalClaim> local;
  std::optional<store::SessionLock> claim;
  if (idempotent) {
    k = scopedKey(p, h, idem_key);
    // Claimed before the verb runs: a concurrent first call with the same
    // key waits here and then answers the record this call stores. The
    // process's own claim comes first, so that of several callers of one
    // key only one holds a connection for the database's claim, which
    // covers the other control processes; that connection comes from the
    // server's claim pool, never from the pool the verbs run on.
    local.emplace(s.claims(), k);
    Result<store::SessionLock> lock = store::SessionLock::Acquire(
        ctx, s.claimPool(), store::LockKey::Hashed("admin-idempotency:" + k));
    if (!lock) return refusal(lock.error());
    claim.emplace(std::move(*lock));

    if (std::optional<json::RawJson> stored = storedResult(c, ctx, k, v)) {
      claim.reset();
      local.reset();
      if (stored->text == "null") stored->text.clear();  // a run that answered nothing
      if (!p.Operator && hasBatchIndex(p) && v.NeedsStepUp(args)) {
        if (core::BatchItemIsDone(c, ctx, p.StepUp->ticket, p.StepUp->idx, p.Session)) {
          marks.replayed = true;
          return Response{.ok = true, .result = std::move(*stored)};
        }
        Result<SessionKey> sk = SessionKeyOf(p);
        if (!sk) return refusal(sk.error());
        Result<std::vector<Role>> roles =
            core::VerifyStepUp(c, ctx, p.Session, sk->Kid, sk->Org, key, h, &*p.StepUp);
        if (!roles) return refusal(roles.error());
        marks.verified = true;
      }
      return Response{.ok = true, .result = std::move(*stored)};
    }
  }

  if (!p.Operator && !dry_run && v.NeedsStepUp(args))
    if (std::optional<Response> no = stepUpRefusal(s, ctx, p, v, args, h, verdict, marks))
      return *no;

  if (marks.verified && hasBatchIndex(p))
    ctx = core::WithBatchItem(ctx, {.Ticket = p.StepUp->ticket, .Idx = p.StepUp->idx});

  p.ArgsHash = h;
  ctx = core::WithActorRole(ctx, Standing(p));

  if (!v.Run) return refuse(key + " has no run function", "error");
  RunAnswer ran = v.Run(ctx, s, p, args);
  if (!ran.err) {
    Response r = refusal(ran.err.error());
    if (r.code == "pending") r.result = resultOf(std::move(ran));
    return r;
  }
  // The stored record and the dry run's wrapping need the answer's value.
  if (!ran.encoded.text.empty() && (idempotent || dry_run)) {
    Result<boost::json::value> v = json::Parse(ran.encoded.text);
    if (!v) return refusal(v.error());
    ran.answer = std::move(*v);
    ran.encoded = {};
  }

  if (idempotent) {
    storeResult(c, ctx, k, v, ran.answer);
    claim.reset();
    local.reset();
  }
  if (dry_run) {
    boost::json::object wrapped;
    wrapped["dry_run"] = true;
    wrapped["would"] = std::move(ran.answer);
    return Response{.ok = true, .result = rawOf(wrapped)};
  }
  return Response{.ok = true, .result = resultOf(std::move(ran))};
}

}  // namespace dispatch

Response Do(Server& s, const Context& ctx, Principal p, std::string_view noun,
            std::string_view verb, const adminclient::Request& r) {
  const Verb* v = Lookup(s, noun, verb);
  if (!v)
    return dispatch::refuse(fmt::format("unknown command {} {}", Quote(noun), Quote(verb)),
                            "not_found");

  dispatch::Marks marks;
  Response answer = dispatch::dispatch(s, ctx, p, *v, r.args, r.dry_run, r.idempotency_key, marks);

  if (dispatch::hasBatchIndex(p) && !r.dry_run && !marks.replayed) {
    core::Core& c = s.core();
    const protocol::StepUpProof& proof = *p.StepUp;
    if (marks.verified && (answer.ok || answer.code == "pending")) {
      if (Status done = core::BatchItemDone(c, ctx, proof.ticket, proof.idx); !done)
        (void)core::VoidBatch(c, ctx, proof.ticket, p.Session);
    } else if (Status voided = core::VoidBatch(c, ctx, proof.ticket, p.Session);
               !voided && answer.ok) {
      answer = dispatch::refuse("the batch could not be closed: " + voided.error().text(), "error");
    }
  }
  return answer;
}

Result<std::string> resolveOrg(Server& s, const Context& ctx, std::string_view text) {
  if (text.empty()) return Fail(Error::Wrap(core::kErrRefused, "--org is required"));
  if (text.size() >= 4 && text.starts_with("org_")) return std::string(text);
  return core::OrgByHandle(s.core(), ctx, text);
}

std::string classify(const Error& err) {
  // The core's table, with the two codes it leaves to this caller put in
  // their places: secret_found third, and the store's no-such-org error and
  // the grants engine's document refusal beside not_found and conflict.
  if (Is(err, core::kErrStepUpRequired)) return "step_up";
  if (Is(err, core::kErrBugsOff)) return "not_enabled";
  if (Is(err, bugreport::kErrReportSecret)) return "secret_found";
  std::string code(core::AdminCode(err));
  if ((code == "name_taken" || code == "conflict" || code == "busy" || code == "error") &&
      Is(err, store::kErrNoSuchOrg))
    return "not_found";
  if ((code == "busy" || code == "error") && Is(err, grants::kErrDocRefused)) return "conflict";
  return code;
}

int failStatus(net::Response& w, std::string_view code) {
  if (code == "busy") {
    w.headers.Set("Retry-After", "10");
    return 503;
  }
  return 422;
}

Response refusal(const Error& err) { return dispatch::refuse(err.text(), classify(err)); }

Response stepUpAnswer(const Error& err) {
  Response r = refusal(err);
  if (Is(err, core::kErrWindowSSO)) r.result = json::RawJson{R"({"window_sso":true})"};
  return r;
}

std::string withholdSecrets(const boost::json::value& result) {
  std::string text = json::Marshal(result);
  if (!result.is_object()) return text;
  boost::json::object o = result.as_object();
  bool changed = false;
  for (std::string_view name : dispatch::kSecretResults) {
    if (auto* m = o.if_contains(name)) {
      *m = "withheld: shown once";
      changed = true;
    }
  }
  return changed ? json::Marshal(boost::json::value(std::move(o))) : text;
}

std::string summaryArgs(const Args& a) {
  Args copy = a;
  for (std::string_view name : dispatch::kSecretArgs)
    if (auto it = copy.find(name); it != copy.end()) it->second = json::RawJson{R"("withheld")"};
  return json::Marshal(copy);
}

Result<core::StepUpTicket> issueBatch(Server& s, const Context& ctx, std::string_view token,
                                      const KeyID& kid, const OrgID& org,
                                      std::span<const adminclient::BatchItem> items) {
  if (items.size() < 2 || items.size() > core::kBatchMaxItems)
    return Fail(core::Refusef(
        "a batch step-up takes 2 to {} writes (decision 372); send a single write on its own",
        core::kBatchMaxItems));
  core::Core& c = s.core();
  // A handle that can't be read leaves the summaries without it.
  const std::string handle = core::OrgHandle(c, ctx, org).value_or("");

  std::vector<core::BatchItem> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t n = i + 1;
    const adminclient::BatchItem& item = items[i];
    const Verb* v = LookupText(s, item.verb);
    if (!v)
      return Fail(Error::Wrap(core::kErrNotFound, fmt::format("batch item {}: unknown command {}",
                                                              n, Quote(item.verb))));
    const Args& args = item.args;
    if (!v->NeedsStepUp(args))
      return Fail(core::Refusef(
          "batch item {}: {} needs no step-up for these arguments: send it on its own", n,
          item.verb));
    if (!v->CanBatch(args))
      return Fail(
          core::Refusef("batch item {}: {} can't share a step-up with other writes (decision 372): "
                        "send it on its own",
                        n, item.verb));
    if (adminclient::Has(args, "org")) {
      Result<std::string> id = resolveOrg(s, ctx, adminclient::Str(args, "org"));
      if (!id || *id != org.Text())
        return Fail(core::Refusef("batch item {} is for another org: a batch is one org's", n));
    } else if (!v->HasArg("org")) {
      return Fail(core::Refusef("batch item {}: {} isn't an org's write", n, item.verb));
    }
    out.push_back(
        {.Verb = item.verb,
         .ArgsHash = adminclient::ArgsHash(args),
         .Role = Text(v->role),
         .Summary = fmt::format("{}. {} in {}: {}", n, item.verb, handle, summaryArgs(args))});
  }
  return core::IssueBatchStepUp(c, ctx, token, kid, org, out);
}

VerifiedHandler withCarried(VerifiedHandler h) {
  return [h = std::move(h)](const Context& ctx,
                            const protocol::Verified& req) -> Result<boost::json::value> {
    std::string statement, trust;
    if (Result<boost::json::value> body = json::Parse(AsText(req.Body));
        body && body->is_object()) {
      const boost::json::object& o = body->as_object();
      if (const auto* m = o.if_contains("home_statement"); m && m->is_string())
        statement = std::string(m->as_string());
      if (const auto* m = o.if_contains("home_trust"); m && m->is_string())
        trust = std::string(m->as_string());
    }
    Context carried = core::WithHomeStatement(ctx, statement, trust);
    Result<boost::json::value> r = h(carried, req);
    if (r) return r;
    Status st = carriedRefusal(carried, Fail(r.error()));
    return Fail(st.error());
  };
}

Status carriedRefusal(const Context& ctx, Status st) {
  if (st || !Is(st.error(), core::kErrRefused)) return st;
  core::CarriedOutcome v = core::CarriedVerdict(ctx);
  if (v.Refusal) return Fail(*v.Refusal);
  return st;
}

Response carriedAnswer(Response r, const Context& ctx) {
  core::CarriedOutcome v = core::CarriedVerdict(ctx);
  if (!r.ok && r.code == "refused" && v.Refusal) {
    r.error = v.Refusal->text();
    r.code = classify(*v.Refusal);
  }
  int64_t clip = std::chrono::duration_cast<std::chrono::milliseconds>(v.Clip).count();
  r.home_clip_ms = std::max(r.home_clip_ms, clip);
  return r;
}

protocol::VerifyOptions checks(Server& s) {
  core::Core* c = &s.core();
  return protocol::VerifyOptions{
      .aud = c->ControllerID,
      .window = Duration{0},
      .nonces = s.nonces(),
      .now = [c] { return core::Clock(*c); },
      .crit = {},
      .self_introducing = {"admin-signup", "admin-signin", "admin-visit"},
  };
}

Status setWriteWindow(Server& s, const Context& ctx, const OrgID& org, std::string_view key,
                      const Args& a, const Principal& p) {
  core::Core& c = s.core();
  std::string from = adminclient::Str(a, "from");
  std::string version = adminclient::Str(a, "version");
  std::string actor = Actor(p);
  const bool may_loosen = p.Operator || HoldsRole(p.Roles, Role::kOwner);
  std::string value;
  if (auto it = a.find("value"); it != a.end()) value = it->second.text;
  Result<core::WindowChange> ch = core::SetWriteWindow(
      c, ctx, org, {.key = key, .value = value, .version = version}, from, actor, may_loosen);
  if (!ch) return Fail(ch.error());
  if (ch->before != ch->after && !store::IsDryRun(ctx))
    c.Integrations->Notify(
        ctx, org, "write-window-change",
        fmt::format("{} set {} from {} to {}", actor, key, ch->before, ch->after));
  return Ok();
}

}  // namespace korvel::adminapi
