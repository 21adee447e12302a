/*
 * Routes the words after "skill" to show or export and turns each outcome into output and an exit
 * status. Export hands the skill library a request holding a role callback; when invoked, it goes
 * through skillRole and the replaceable opener to a sign-in whose me_show makes the admin call. A
 * profile is therefore opened only when the role is really asked for. Answers go to out, while
 * usage, flag errors and profile warnings go to err.
 */
#include "cli/skill_cmd.h"

#include <sstream>

#include "cli/answer.h"
#include "cli/profile.h"
#include "cliprofile/carry.h"
#include "cliprofile/profile.h"
#include "skill/skill.h"

namespace korvel::cli {
namespace skill_cmd {

constexpr std::string_view kUsage =
    "usage: korvel skill show [--json] | korvel skill export --out <folder> [--for "
    "it|requester|auto] [--force]\n";

// The size test keeps begin() + 1 from stepping past the end of an empty list. {"show", "--json"}
// gives {"--json"}, and {"show"} gives an empty list.
Words rest(const Words& w) { return w.size() <= 1 ? Words{} : Words(w.begin() + 1, w.end()); }

// The profile's own sign-in: loaded once, its carrying client kept beside it
// so that the call's counter and session go back into the file.
Result<skill::Signin> openProfile(std::string_view path, std::FILE* err) {
  // Profile, client and warning stream are shared because me_show outlives this function. The
  // client gets only a raw pointer to the stream, so the lambda has to hold the stream as well.
  auto p = std::make_shared<cliprofile::Profile>(KORVEL_TRY(cliprofile::Load(std::string(path))));
  auto warn = std::make_shared<std::ostringstream>();
  auto c = std::make_shared<adminclient::Client>(
      KORVEL_TRY(cliprofile::CarryingClient(*p, std::string(path), warn.get())));
  skill::Signin s;
  s.org = p->Org;
  // The path is copied into the capture because the caller's view may be gone by the time me_show
  // runs.
  s.me_show = [p, c, warn, err, file = std::string(path)](
                  const Context& ctx, std::string_view org) -> Result<skill::MeShow> {
    adminclient::Request req{adminclient::ArgsOf({{"org", boost::json::value(std::string(org))}}),
                             "", false, ""};
    Result<adminclient::Answer> got = c->Call(ctx, "me", "show", req);
    // The counter was reserved either way; a failure to store it back
    // changes no answer.
    (void)p->Keep(file, *c);
    // The buffer is copied and then emptied, so a second call doesn't print the first one's
    // warnings again. This happens before the error test, so warnings show for failed calls too.
    std::string words = warn->str();
    warn->str("");
    std::fwrite(words.data(), 1, words.size(), err);
    // Only a call that brought back no answer becomes an error here. An answer with ok false is
    // passed on as a MeShow carrying its own error text.
    if (!got) return std::unexpected(got.error());
    return skill::MeShow{got->resp.ok, got->resp.error, got->resp.result.text};
  };
  return s;
}

}  // namespace skill_cmd

// Returns a reference to one static object, so an assignment through it changes the opener for the
// whole process until it is assigned again.
SkillOpener& skillOpener() {
  static SkillOpener open = skill_cmd::openProfile;
  return open;
}

Result<std::string> skillRole(const Context& ctx, const std::string& profile_path, std::FILE* err) {
  // The opener is fetched inside the lambda, at the time of use, so a replacement made beforehand
  // takes effect; the lambda also binds err, which SkillRole knows nothing about.
  return skill::SkillRole(ctx, profile_path,
                          [err](std::string_view path) { return skillOpener()(path, err); });
}

int runSkill(const Words& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && args[0] == "show") return runSkillShow(skill_cmd::rest(args), out, err);
  if (!args.empty() && args[0] == "export") return runSkillExport(skill_cmd::rest(args), out, err);
  std::fputs(std::string(skill_cmd::kUsage).c_str(), err);
  return 1;
}

int runSkillShow(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel skill show", err);
  bool compact = false;
  fs->Bool("json", &compact, "compact JSON output");
  if (!fs->ParseFlagsOnly(args)) return 1;
  skill::ShowOutput shown = skill::RunShow(compact);
  if (shown.error) return failAnswer(out, shown.error->text());
  std::fwrite(shown.out.data(), 1, shown.out.size(), out);
  return 0;
}

int runSkillExport(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel skill export", err);
  skill::ExportRequest req;
  std::string profile;
  fs->String("out", &req.out,
             "the folder to write the skill into (its SKILL.md goes at <folder>/SKILL.md)");
  fs->Bool("force", &req.force,
           "replace the skill already in that folder (only a folder that holds nothing but a "
           "skill's files)");
  fs->String("for", &req.for_audience,
             "it (the korvel skill), requester (korvel-ask), or auto: this sign-in's highest role "
             "picks (asks control)");
  fs->String("profile", &profile, "the sign-in --for auto asks about (default: this computer's)");
  // Unlike show, export keeps the words left over after its flags and passes them on, so that
  // RunExport can name the unexpected one in its answer.
  if (!fs->Parse(args)) return 1;
  req.rest = fs->Args();
  // Captures locals by reference, so it may be called only while RunExport is running. The default
  // profile is looked up inside it, which spares an export with a fixed audience that step.
  req.role = [&](const Context& ctx) -> Result<std::string> {
    return skillRole(ctx, profileOr(profile, {}, err), err);
  };
  skill::ExportAnswer a = skill::RunExport(Context::Background(), req);
  Response r;
  r.ok = a.ok;
  // A result is attached only on success; error and code are copied either way, and exitFor
  // derives the status from them.
  if (a.ok) r.result = json::RawJson{json::Marshal(a.result)};
  r.error = a.error;
  r.code = a.code;
  printAnswer(out, r, false);
  return exitFor(r);
}

}  // namespace korvel::cli
