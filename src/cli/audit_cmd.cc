/*
 * Runs the audit export and the check of an exported file, from the flags to the printed answer.
 * auditClient loads a profile and builds its client together with a keep action; export hands that
 * action to exportToFile, while verification calls it once the check is done. Export stops when no
 * client can be had, but verification goes on with the file alone. Both check their usage before
 * they look for a profile.
 */
#include "cli/audit_cmd.h"

#include <boost/describe.hpp>
#include <sstream>

#include "auditexport/remote/remote.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "cli/answer.h"
#include "cli/profile.h"
#include "cliprofile/carry.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::auditexport::Verification);

namespace korvel::cli {
namespace audit_cmd {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct exported {
  std::string file;
  auditexport::Manifest manifest;
};
BOOST_DESCRIBE_STRUCT(exported, (), (file, manifest))

// Where the human words of a verification go: nowhere.
std::FILE* discard() {
  // Opened once and left open for the life of the process, so the keep action of a client made
  // with it can still write to it later.
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

int answer(std::FILE* out, Response r) {
  printAnswer(out, r, false);
  return exitFor(r);
}

}  // namespace audit_cmd

Result<AuditClient> auditClient(const std::string& path, const NamedOrg& org, std::FILE* words) {
  std::string chosen = profileOr(path, org, words);
  if (chosen.empty()) return Fail("no profile (--profile / KORVEL_PROFILE)");
  AuditClient ac;
  ac.profile = std::make_shared<cliprofile::Profile>(KORVEL_TRY(cliprofile::Load(chosen)));
  // The carrying hooks write their warnings as they go; they reach the
  // person when the client is kept.
  auto warn = std::make_shared<std::ostringstream>();
  // The client gets a bare pointer to warn. The keep lambda below holds the shared pointer that
  // keeps the stream alive, so keep has to stay around while the client is in use.
  ac.client = std::make_shared<adminclient::Client>(
      KORVEL_TRY(cliprofile::CarryingClient(*ac.profile, chosen, warn.get())));
  ac.keep = [p = ac.profile, c = ac.client, warn, words, chosen] {
    std::string text = warn->str();
    // Emptied after reading, so a second call of keep doesn't print the same warnings again.
    warn->str("");
    if (words != nullptr) std::fwrite(text.data(), 1, text.size(), words);
    // A profile that can't be stored is reported in words and leaves the command's answer as it
    // is, since keep returns nothing.
    if (Status st = p->Keep(chosen, *c); !st && words != nullptr)
      std::fputs(("korvel: " + st.error().text() + "\n").c_str(), words);
  };
  return ac;
}

int runAuditExport(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel audit export", err);
  std::string org, since, until, file, profile = env("KORVEL_PROFILE");
  fs->String("org", &org, "the org (handle or id): the profile's");
  fs->String("since", &since, "RFC 3339, inclusive (default: the oldest row kept)");
  fs->String("until", &until, "RFC 3339, exclusive (default: now)");
  fs->String("out", &file, "the file to write (JSON Lines and a manifest line); it must not exist");
  fs->String("profile", &profile, "a network profile (korvel profile init + login)");
  // A parse failure gives 1 without a JSON answer on out.
  if (!fs->Parse(args)) return 1;
  if (file.empty() || !fs->Args().empty())
    return failAnswer(out, "korvel audit export needs --out <file>, and no other words. " +
                               std::string(auditexport::kRetention));
  Result<AuditClient> ac = auditClient(profile, NamedOrg(org), err);
  if (!ac) return failAnswer(out, ac.error().text());
  Result<auditexport::Manifest> m = auditexport::exportToFile(
      Context::Background(), *ac->client, ac->keep, org, since, until, file, [] { return Now(); });
  if (!m) return failAnswer(out, m.error().text());
  Response r;
  r.ok = true;
  r.result = json::RawJson{json::Marshal(audit_cmd::exported{file, *m})};
  return audit_cmd::answer(out, r);
}

int runAuditVerifyFile(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel audit verify --file", err);
  std::string file, profile = env("KORVEL_PROFILE");
  bool offline = false;
  fs->String("file", &file, "an export file (korvel audit export --out)");
  fs->Bool("offline", &offline, "check the file alone: no profile, no network");
  fs->String("profile", &profile, "a network profile: check the file against control's chain");
  if (!fs->Parse(args)) return 1;
  if (file.empty() || !fs->Args().empty())
    return failAnswer(out, "korvel audit verify --file <export> [--offline], and no other words");
  std::optional<AuditClient> ac;
  if (!offline) {
    // A profile that can't be had leaves the offline check, which says so.
    if (Result<AuditClient> made = auditClient(profile, {}, audit_cmd::discard()); made)
      ac = std::move(*made);
  }
  // A null client asks for the check of the file alone. It's passed both with --offline and when
  // the profile couldn't be had.
  Result<auditexport::Verification> v =
      auditexport::verifyAuditFile(Context::Background(), ac ? ac->client.get() : nullptr, file);
  // Runs after a failed check too, because its requests may already have used counter values that
  // the profile must remember.
  if (ac) ac->keep();
  Response r;
  if (v) {
    r.ok = true;
    r.result = json::RawJson{json::Marshal(*v)};
  } else {
    r.error = v.error().text();
    // A missing file gives "error" and exit code 1, an altered one "refused" and 2, so a script
    // can tell them apart.
    r.code = auditexport::IsFileFault(v.error()) ? "error" : "refused";
  }
  return audit_cmd::answer(out, r);
}

}  // namespace korvel::cli
