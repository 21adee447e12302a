/*
 * Runs the two single sign-on commands, which share one flag set and one time limit. Consent
 * passes its flags straight to the consent runner; check first settles issuer, client id and scope
 * from the flags or a profile, then runs the sign-in flow. The runners and the profile loader are
 * reached through replaceable process-wide functions. Progress lines go to err, so that out
 * carries only the JSON answer.
 */
#include "cli/sso_cmd.h"

#include <fmt/format.h>

#include <chrono>

#include "adminclient/client.h"
#include "base/timefmt.h"
#include "cli/answer.h"

namespace korvel::cli {
namespace sso_cmd {

constexpr std::string_view kUsage =
    "usage: korvel sso check --issuer URL --client-id ID [--group OBJECT_ID] | korvel sso "
    "consent --tenant ID --client-id ID\n";

signin::CheckReport check(const Context& ctx, const signin::Flow& flow, std::string_view group) {
  return signin::Check(ctx, flow, group, adminclient::NewNonce(), Now());
}

Result<signin::ConsentResult> consent(const Context& ctx, const signin::Consent& c) {
  return c.Run(ctx);
}

// Shared by both commands: T is a ConsentResult or a CheckReport, and json::Marshal must be able
// to handle it.
template <typename T>
int okAnswer(std::FILE* out, const T& result) {
  Response r;
  r.ok = true;
  r.result = json::RawJson{json::Marshal(result)};
  printAnswer(out, r, false);
  return 0;
}

void line(std::FILE* err, const std::string& text) { std::fputs((text + "\n").c_str(), err); }

}  // namespace sso_cmd

// Like the two accessors below, returns a reference to a static that starts with its default on
// first use; assigning to it changes later runs as well.
SSOCheckRunner& ssoCheckRunner() {
  static SSOCheckRunner run = sso_cmd::check;
  return run;
}
SSOConsentRunner& ssoConsentRunner() {
  static SSOConsentRunner run = sso_cmd::consent;
  return run;
}
SSOProfileLoader& ssoProfileLoader() {
  static SSOProfileLoader load = [](const std::string& path) { return cliprofile::Load(path); };
  return load;
}
// Sets all three, so a caller needn't remember which it swapped. The loader's default is written
// out both here and in ssoProfileLoader, so a change to one must be made in the other.
void resetSSORunners() {
  ssoCheckRunner() = sso_cmd::check;
  ssoConsentRunner() = sso_cmd::consent;
  ssoProfileLoader() = [](const std::string& path) { return cliprofile::Load(path); };
}

int runSSO(const Words& args, std::FILE* out, std::FILE* err) {
  // The empty test comes first because args[0] doesn't exist without it. The sub-command has to be
  // the first word; flags can't precede it.
  if (args.empty() || (args[0] != "check" && args[0] != "consent")) {
    std::fputs(std::string(sso_cmd::kUsage).c_str(), err);
    return 1;
  }
  const std::string sub = args[0];
  auto fs = newFlagSet("korvel sso " + sub, err);
  std::string profile, issuer, client_id, scope, group, tenant;
  Duration timeout = std::chrono::minutes(10);
  bool as_json = true;
  fs->String("profile", &profile, "check: take the issuer and client id from this profile's SSO");
  fs->String("issuer", &issuer,
             "check: the provider's issuer (e.g. https://login.microsoftonline.com/<tenant "
             "id>/v2.0)");
  fs->String("client-id", &client_id, "Korvel's app (client) id at the provider");
  fs->String("sso-scope", &scope, "check: Korvel's API scope (default api://<client id>/.default)");
  fs->String("group", &group,
             "check: a group object id the tokens must carry (a trust rule's --value)");
  fs->String("tenant", &tenant, "consent: your tenant id or a verified domain");
  fs->Duration("timeout", &timeout, "how long to wait for the browser");
  fs->Bool("json", &as_json, "JSON output (always)");
  if (!fs->ParseFlagsOnly(Words(args.begin() + 1, args.end()))) return 1;
  // One deadline, counted from here, is handed to whichever runner follows; ten minutes unless
  // --timeout says otherwise.
  Context ctx = Context::Background().WithTimeout(timeout);

  if (sub == "consent") {
    sso_cmd::line(err, fmt::format("Opening your browser: sign in as an admin of {} and accept "
                                   "Korvel's permissions.",
                                   tenant));
    // The tenant and client id aren't checked here: empty values reach the runner, whose error
    // becomes the answer, with exit 1.
    signin::Consent c;
    c.tenant = tenant;
    c.client_id = client_id;
    Result<signin::ConsentResult> got = ssoConsentRunner()(ctx, c);
    if (!got) return failAnswer(out, got.error().text());
    return sso_cmd::okAnswer(out, *got);
  }

  signin::SSO sso{issuer, client_id, scope};
  // An issuer on the command line wins and the profile isn't even loaded. Without one, the
  // profile's settings are taken as a whole, so a --client-id given beside --profile is replaced
  // too; mixing them could pair one provider's issuer with another's app.
  if (!profile.empty() && issuer.empty()) {
    Result<cliprofile::Profile> p = ssoProfileLoader()(profile);
    if (!p) return failAnswer(out, p.error().text());
    // SSO may be absent from a profile, so it is tested before being dereferenced below.
    if (!p->SSO)
      return failAnswer(
          out, fmt::format("{} knows no SSO provider: pass --issuer and --client-id", profile));
    sso = *p->SSO;
  }
  // Placed after the profile step so that it covers values from either source.
  if (sso.issuer.empty() || sso.client_id.empty())
    return failAnswer(out, "--issuer and --client-id are required (or --profile with its SSO)");
  if (sso.api_scope.empty()) sso.api_scope = "api://" + sso.client_id + "/.default";
  sso_cmd::line(err, "Opening your browser to sign in with " + sso.issuer);
  signin::Flow flow;
  flow.sso = sso;
  signin::CheckReport report = ssoCheckRunner()(ctx, flow, group);
  if (report.ok) return sso_cmd::okAnswer(out, report);
  // A failed check still returns its whole report as the result, so the caller can see which step
  // failed. The code "refused" sets it apart from usage errors and makes the exit status 2, not 1.
  Response r;
  r.result = json::RawJson{json::Marshal(report)};
  r.error = "the provider isn't ready for Korvel: see the failed checks";
  r.code = "refused";
  printAnswer(out, r, false);
  return exitFor(r);
}

}  // namespace korvel::cli
