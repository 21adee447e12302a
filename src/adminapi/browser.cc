/*
 * Decides what a caller coming from a browser may do under its org's browser policy, and changes
 * settings through the core. browserGate judges one verb call; browserTicket runs the same gate
 * over a list of verb names, and dezuBatch feeds it the verbs stored with a ticket. The two
 * setters hand the change to the core first and reach the notice only once it has succeeded.
 * Refusals from the gate wrap kErrRefused under the sentence shown to the user.
 */
#include "adminapi/browser.h"

#include <fmt/format.h>

#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "base/ids.h"
#include "core/access/admindevice_auto.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"
#include "core/stepup/stepup_batch.h"
#include "store/store.h"

namespace korvel::adminapi {

namespace browser {

// The caller may raise a setting: the operator, or an Owner.
bool isOwner(const Principal& p) { return p.Operator || HoldsRole(p.Roles, Role::kOwner); }

// Sends the change notice after a committed write that moved the value.
void noticeChange(Server& s, const Context& ctx, const OrgID& org, std::string_view kind,
                  const Principal& p, std::string_view name, std::string_view from,
                  std::string_view to) {
  // A write that leaves the value as it was, say view to view, sends nothing, and neither does a
  // dry run.
  if (from == to || store::IsDryRun(ctx)) return;
  s.core().Integrations->Notify(ctx, org, kind,
                                fmt::format("{} set {} from {} to {}", Actor(p), name, from, to));
}

}  // namespace browser

Error errBrowser(std::string_view msg) {
  return Error::Wrapped(std::string(msg), core::kErrRefused);
}

Result<core::BrowserVerdict> browserGate(Server& s, const Context& ctx, std::string_view name,
                                         const Principal& p, const Verb& v) {
  core::Core& c = s.core();
  // A call from elsewhere leaves with an empty verdict before the org or its policy is looked at,
  // so it needs neither.
  if (!core::FromBrowser(c, p.Browser)) return core::BrowserVerdict{};
  // A caller without an org gets the store's refusal of the empty id, as before.
  if (!p.Org) return Fail(store::kErrNoOrg);
  // The word struct is required: the function of the same name hides the type.
  struct core::BrowserPolicy policy = KORVEL_TRY(core::BrowserPolicy(c, ctx, *p.Org));
  core::BrowserVerdict verdict = core::BrowserGate(c, p.Browser, policy);
  if (!verdict.Refuse.empty()) return Fail(errBrowser(verdict.Refuse));
  if (v.write)
    if (std::string w = verdict.Write(); !w.empty()) return Fail(errBrowser(w));
  // The role is judged apart from the write flag: under browser_access admin a write can pass the
  // check above while an Owner act still stops here.
  if (v.Needs() == Role::kOwner)
    if (std::string o = core::OwnerAct(c, verdict, p.Browser, name); !o.empty())
      return Fail(errBrowser(o));
  return verdict;
}

Status browserTicket(Server& s, const Context& ctx, std::string_view key_kind,
                     std::string_view origin, const OrgID& org,
                     std::span<const std::string> names) {
  // The gate reads only Org and Browser of the principal, so this one carries no roles.
  Principal p;
  p.Org = org;
  p.Browser = {.KeyKind = std::string(key_kind), .Origin = std::string(origin)};
  for (const std::string& name : names) {
    size_t sp = name.find(' ');
    std::string_view noun = std::string_view(name).substr(0, sp);
    // Without the npos test, sp + 1 would wrap to 0 and a name with no blank would come back whole
    // as rest. "test two words" splits into "test" and "two words".
    std::string_view rest =
        sp == std::string::npos ? std::string_view() : std::string_view(name).substr(sp + 1);
    const Verb* v = Lookup(s, noun, rest);
    if (!v) continue;
    KORVEL_TRY(browserGate(s, ctx, name, p, *v));
  }
  return Ok();
}

bool signedDezu(const Server& s, const adminclient::Args& args, const Principal& p) {
  const std::string& dezu = s.core().Access.Console.dezu;
  if (dezu.empty()) return false;
  // Views into args and p, which both outlive the loop below.
  std::vector<std::string_view> raws;
  if (p.StepUp) raws.push_back(p.StepUp->assertion.text);
  for (std::string_view name : {"assertion", "new_assertion"})
    if (auto it = args.find(name); it != args.end()) raws.push_back(it->second.text);
  for (std::string_view raw : raws)
    if (!raw.empty() && core::AssertionOrigin(raw) == dezu) return true;
  return false;
}

Status dezuBatch(Server& s, const Context& ctx, const Principal& p) {
  // Only idx 1 reads the ticket's verbs. All of them go to the gate there, so one refused verb
  // fails this call even when it isn't the call's own.
  if (!p.StepUp || p.StepUp->idx != 1) return Ok();
  std::vector<std::string> verbs = KORVEL_TRY(core::BatchVerbs(s.core(), ctx, p.StepUp->ticket));
  // A batch is a session's, and a session is for its org.
  if (!p.Org) return Fail(ids::NotOfForm("org id", ""));
  return browserTicket(s, ctx, p.Browser.KeyKind, p.Browser.Origin, *p.Org, verbs);
}

Status setBrowserSetting(Server& s, const Context& ctx, const OrgID& org, std::string_view name,
                         std::string_view version, const Principal& p, std::string_view value) {
  std::string actor = Actor(p);
  core::SettingChange ch = KORVEL_TRY(core::SetBrowserSetting(s.core(), ctx, org,
                                                              {.Key = std::string(name),
                                                               .Actor = actor,
                                                               .Value = std::string(value),
                                                               .Version = std::string(version),
                                                               .IsOwner = browser::isOwner(p)}));
  // The notice quotes the old and new text reported by the change itself, not the value passed in.
  browser::noticeChange(s, ctx, org, "browser-access-change", p, name, ch.old_text, ch.new_text);
  return Ok();
}

Status setAdminDeviceApproval(Server& s, const Context& ctx, const OrgID& org,
                              std::string_view value, const Principal& p,
                              std::string_view version) {
  core::ModeChange ch = KORVEL_TRY(core::SetAdminDeviceApproval(
      s.core(), ctx, org, value, browser::isOwner(p), Actor(p), version));
  browser::noticeChange(s, ctx, org, "admin-device-approval-change", p, "admin_device_approval",
                        ch.from, ch.to);
  return Ok();
}

}  // namespace korvel::adminapi
