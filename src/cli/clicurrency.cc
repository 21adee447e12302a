/*
 * Compares this client's own verb table with the list control serves, for two uses: a hint after
 * an unknown verb or flag, and the `korvel version --server` report. Both take control's address
 * from a profile and fetch through the replaceable function that verbFetcher returns. The hint
 * path turns a failure into an empty string, so the caller can keep its ordinary error, while
 * runVersion prints failures as answers. For the report, both lists are reduced to the same map of
 * verb to argument names and diffed in each direction.
 */
#include "cli/clicurrency.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "cli/answer.h"
#include "cli/describe.h"
#include "cli/profile.h"
#include "cliprofile/profile.h"
#include "net/client.h"
#include "protocol/client_version.h"
#include "skill/skill.h"

namespace korvel::cli {
namespace currency {

// Sets a 10 second HTTP timeout of its own, besides the deadline the caller put on ctx (10 seconds
// from outdated, 30 from runVersion).
Result<std::vector<adminclient::VerbInfo>> fetch(const Context& ctx, const std::string& api) {
  adminclient::Client c;
  c.BaseURL = api;
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  c.HTTP = std::make_shared<net::HttpClient>(opts);
  c.Version = protocol::ProcessClientVersion();
  return c.Verbs(ctx);
}

// Writes by length, because a string_view need not end in a NUL.
void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace currency

// Hands out a reference to one function shared by the whole process, so an assignment through it
// holds for later calls until the next assignment.
VerbFetcher& verbFetcher() {
  static VerbFetcher f = currency::fetch;
  return f;
}

// Scans the words by hand instead of parsing them with a flag set, so an unknown flag among them
// doesn't stop the search. The last --profile wins over earlier ones and over KORVEL_PROFILE.
std::string profileAPI(const Words& words) {
  std::string profile = env("KORVEL_PROFILE");
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("-")) continue;
    // Strips any number of leading dashes, so "-profile" and "--profile" are alike. A word of
    // dashes alone leaves an empty name, which matches nothing below.
    std::string name = w.substr(
        w.find_first_not_of('-') == std::string::npos ? w.size() : w.find_first_not_of('-'));
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "socket") return {};
    if (name == "profile") {
      if (value) {
        profile = *value;
      } else if (i + 1 < words.size()) {
        profile = words[i + 1];
      }
    }
  }
  // Whatever profileOr writes to its stream is kept off the terminal. If /dev/null can't be
  // opened, stderr stands in, and the check before fclose keeps stderr open.
  std::FILE* null = std::fopen("/dev/null", "w");
  std::string path = profileOr(profile, {}, null ? null : stderr);
  if (null) std::fclose(null);
  if (path.empty()) return {};
  Result<cliprofile::Profile> p = cliprofile::Load(path);
  return p ? p->API : std::string();
}

std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::string(url);
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  // Done after the path is cut off, so an '@' in the path or query isn't taken for the end of user
  // info.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return std::string(url);
  return std::string(host);
}

// The candidates are the verb spellings to try under the noun. With an empty flag it is enough
// that control has one of them; otherwise that verb must also have an argument of that name, given
// without dashes.
std::string outdated(const std::string& api, std::string_view noun, const Words& candidates,
                     std::string_view flag) {
  if (api.empty()) return {};
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  Result<std::vector<adminclient::VerbInfo>> verbs = verbFetcher()(ctx, api);
  if (!verbs) return {};
  // Points into verbs, which must stay alive and unchanged until the message is built.
  const adminclient::VerbInfo* found = nullptr;
  for (const adminclient::VerbInfo& v : *verbs) {
    if (v.noun != noun) continue;
    if (std::find(candidates.begin(), candidates.end(), v.verb) != candidates.end()) {
      found = &v;
      break;
    }
  }
  if (!found) return {};
  std::string subject = found->noun + " " + found->verb;
  if (!flag.empty()) {
    bool has = std::any_of(found->args.begin(), found->args.end(),
                           [&](const adminclient::Arg& a) { return a.name == flag; });
    // Control doesn't know the flag either, so an update wouldn't help and no message is due.
    if (!has) return {};
    subject += " --" + std::string(flag);
  }
  return fmt::format(
      "this korvel ({}) is older than control at {}: {} exists there. Update this CLI "
      "(docs/cli.md); `korvel version --server` lists what it lacks",
      buildVersion(), hostOf(api), Quote(subject));
}

// Depends on the exact wording of the flag error. The dashes are removed because outdated compares
// the name with argument names, which carry none.
std::string undefinedFlag(const Error& err) {
  constexpr std::string_view kPrefix = "flag provided but not defined: ";
  const std::string& text = err.text();
  if (!text.starts_with(kPrefix)) return {};
  std::string rest = text.substr(kPrefix.size());
  size_t b = rest.find_first_not_of('-');
  return b == std::string::npos ? std::string() : rest.substr(b);
}

VerbSigs sigsOf(const std::vector<adminclient::VerbInfo>& verbs) {
  VerbSigs out;
  for (const adminclient::VerbInfo& v : verbs) {
    // The lookup creates the entry even for a verb without arguments; otherwise such a verb would
    // be absent from the diff.
    auto& names = out[v.noun + " " + v.verb];
    for (const adminclient::Arg& a : v.args) names.insert(a.name);
  }
  return out;
}

// Must build its keys just as sigsOf does, noun, space, verb, or the diff would report verbs that
// both sides have.
VerbSigs localSigs() {
  VerbSigs out;
  for (const adminapi::Verb& v : verbTable()) {
    auto& names = out[v.noun + " " + v.verb];
    for (const adminclient::Arg& a : v.args) names.insert(a.name);
  }
  return out;
}

// Works in one direction only, so a full comparison takes two calls. A verb that b lacks gives one
// entry without its arguments; a shared verb gives one entry for each missing argument, such as
// "org set --zap".
std::vector<std::string> diffVerbs(const VerbSigs& a, const VerbSigs& b) {
  std::vector<std::string> out;
  for (const auto& [key, names] : a) {
    auto other = b.find(key);
    if (other == b.end()) {
      out.push_back(key);
      continue;
    }
    for (const std::string& n : names)
      if (!other->second.contains(n)) out.push_back(key + " --" + n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace currency {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct skillInfo {
  std::string version;
  std::string tree;
};
// The JSON codec sees the members listed here, so a new field must be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(skillInfo, (), (version, tree))

struct versionInfo {
  std::string cli;
  std::string commit;
  skillInfo skill;
  skillInfo requester_skill;
};
BOOST_DESCRIBE_STRUCT(versionInfo, (), (cli, commit, skill, requester_skill))

struct comparison {
  std::string cli;
  std::string commit;
  skillInfo skill;
  skillInfo requester_skill;
  std::string api;
  // True only when both lists below are empty.
  bool current = false;
  // What control has and this client lacks.
  std::vector<std::string> missing_here;
  // The reverse: what this client has and control lacks.
  std::vector<std::string> missing_there;
};
BOOST_DESCRIBE_STRUCT(comparison, (),
                      (cli, commit, skill, requester_skill, api, current, missing_here,
                       missing_there))

skillInfo skillOf(const skill::Release& r) { return {r.version, r.tree}; }

}  // namespace currency

// Returns 0 for a plain version or when the tables agree, and 1 for bad flags or tables that
// differ. Failures after parsing go through failAnswer, which supplies the exit code.
int runVersion(const Words& words, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel version", err);
  bool server = false, compact = false;
  std::string profile = env("KORVEL_PROFILE");
  fs->Bool("server", &server, "compare this CLI's verbs with control's (the profile's admin API)");
  fs->String("profile", &profile,
             "a network profile (korvel profile init): the control to compare with");
  fs->Bool("json", &compact, "compact JSON output");
  if (!fs->ParseFlagsOnly(words)) return 1;
  std::string path = profileOr(profile, {}, err);
  if (!server) {
    if (compact) {
      currency::versionInfo v{buildVersion(), buildCommit(), currency::skillOf(skill::Current()),
                              currency::skillOf(skill::CurrentOf("korvel-ask"))};
      currency::put(out, json::Marshal(v) + "\n");
    } else {
      currency::put(out, fmt::format("korvel {} ({})\n", buildVersion(), buildCommit()));
    }
    return 0;
  }
  // Only --server needs a profile; the plain version has already returned by now.
  if (path.empty())
    return failAnswer(out, "version --server needs a profile: --profile / KORVEL_PROFILE", compact);
  Result<cliprofile::Profile> p = cliprofile::Load(path);
  if (!p) return failAnswer(out, p.error().text(), compact);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  Result<std::vector<adminclient::VerbInfo>> theirs = verbFetcher()(ctx, p->API);
  if (!theirs) return failAnswer(out, "reading control's verbs: " + theirs.error().text(), compact);
  VerbSigs there = sigsOf(*theirs), here = localSigs();
  // The values are matched to fields by position. The two diffs have the same type, so swapping
  // them would compile and reverse the report's meaning. The false is a placeholder until both
  // lists are known.
  currency::comparison c{buildVersion(),
                         buildCommit(),
                         currency::skillOf(skill::Current()),
                         currency::skillOf(skill::CurrentOf("korvel-ask")),
                         hostOf(p->API),
                         false,
                         diffVerbs(there, here),
                         diffVerbs(here, there)};
  c.current = c.missing_here.empty() && c.missing_there.empty();
  if (compact) {
    currency::put(out, json::Marshal(c) + "\n");
  } else {
    emitJSON(out, c);
  }
  // Extra verbs on either side give 1, so a script can tell a difference from the exit code alone.
  return c.current ? 0 : 1;
}

}  // namespace korvel::cli
