/*
 * Routes a command line to a local command or an admin verb, and turns the outcome into a printed
 * answer and an exit code. runCLI tries the local commands first, then looks the words up in the
 * verb table and passes a match to runVerb. That parses the flags, settles on a profile or the
 * socket, and types the arguments with verbArgs. callProfile or callAdmin then makes the call, and
 * finish prints the response. The profile file carries state from one run to the next, so
 * callProfile writes it back before it reports how the call went.
 */
#include "cli/cli.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <charconv>

#include "base/file.h"
#include "base/gotext.h"
#include "cli/answer.h"
#include "cli/audit_cmd.h"
#include "cli/batch.h"
#include "cli/bug_cmd.h"
#include "cli/clicurrency.h"
#include "cli/describe.h"
#include "cli/docs.h"
#include "cli/emergency_cmd.h"
#include "cli/opchannel.h"
#include "cli/orgstandup.h"
#include "cli/owner_rotate.h"
#include "cli/profile.h"
#include "cli/registry_cmd.h"
#include "cli/setup.h"
#include "cli/sitenodefetch.h"
#include "cli/skill_cmd.h"
#include "cli/sso_cmd.h"
#include "cliprofile/carry.h"
#include "cliprofile/prover.h"
#include "net/client.h"

namespace korvel::cli {
namespace dispatch {

constexpr std::string_view kNoTransport =
    "no admin socket or profile: --socket / KORVEL_ADMIN_SOCKET, or --profile / KORVEL_PROFILE";

bool isFlag(std::string_view w) { return w.starts_with("-"); }

// Asking for as many words as there are, or more, gives an empty list instead of an iterator past
// the end, so callers can drop the command words without checking the length.
Words after(const Words& w, size_t n) {
  return n >= w.size() ? Words{} : Words(w.begin() + static_cast<std::ptrdiff_t>(n), w.end());
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Text of white space alone has no first character to keep. Without this return, substr would
  // get npos as its start and throw.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The answer, after the approval hint when one applies.
int finish(std::FILE* out, std::FILE* err, std::string_view noun, std::string_view verb,
           const adminclient::Response& r, bool compact) {
  // The hint goes to err so that out holds nothing but the answer for a program that parses it. A
  // failed response gets no hint.
  if (r.ok) {
    if (std::string_view hint = approvalHint(noun, verb); !hint.empty())
      std::fputs(fmt::format("{}\n", hint).c_str(), err);
  }
  printAnswer(out, r, compact);
  return exitFor(r);
}

// Filled by runCLI once a lookup succeeds. verbWord may hold two words: for "edge site-node show
// --org o" the noun is "edge", verbWord is "site-node show" and rest starts at "--org". The verb
// pointer is borrowed from the lookup and not freed here.
struct VerbCall {
  const adminapi::Verb* verb = nullptr;
  std::string noun, verbWord;
  Words rest;  // the words after the verb
};

// The call through a profile: load, sign, step up, keep.
int callProfile(const std::string& path, const VerbCall& c, adminclient::Args args,
                const std::set<std::string, std::less<>>& given,
                const std::map<std::string, std::string, std::less<>>& strs, bool compact,
                const std::string& idem, bool dry_run, const std::string& sso_flag, std::FILE* out,
                std::FILE* err) {
  Result<cliprofile::Profile> loaded = cliprofile::Load(path);
  if (!loaded) return failAnswer(out, loaded.error().text(), compact);
  cliprofile::Profile& p = *loaded;
  fileStream warn(err);
  Result<adminclient::Client> made = cliprofile::CarryingClient(p, path, &warn);
  if (!made) return failAnswer(out, made.error().text(), compact);
  adminclient::Client& client = *made;
  // Read before the call, so a --sso-token that can't be read ends the command with the verb
  // unsent.
  Result<std::string> sso = readArg(sso_flag);
  if (!sso) return failAnswer(out, sso.error().text(), compact);
  adminclient::Prover prover = proverSource()(p, path, err);
  client.SSOToken = windowSSO(p, path, *sso);
  Context ctx = Context::Background();
  std::string key = c.noun + " " + c.verbWord;
  // These two verbs take the token as an ordinary argument. One given on the line wins; otherwise
  // a silently obtained token is filled in, and if that comes back empty the call goes on without
  // the argument.
  if ((key == "me show" || key == "session add") && !given.contains("sso_token")) {
    std::string token = cliprofile::SilentAccessToken(p, ctx, path);
    if (!token.empty()) args["sso_token"] = json::RawJson{json::Marshal(token)};
  }
  const NamedOrg org(strs.contains("org") ? strs.at("org") : "");
  // An assertion is made here only when the line gave none. The test for "id" in given comes
  // before strs.at("id"), and an empty id goes on to the plain call.
  if (key == "approval approve" && !given.contains("assertion") && given.contains("id") &&
      !strs.at("id").empty()) {
    Result<json::RawJson> assertion =
        approvalAssertion(ctx, client, org, p.Org, strs.at("id"), prover, Now());
    // approvalAssertion works with the client, so what the client holds by now is kept even though
    // the step failed. Keep's own result is dropped because the assertion's error is the one to
    // report.
    if (!assertion) {
      (void)p.Keep(path, client);
      return failAnswer(out, assertion.error().text(), compact);
    }
    args["assertion"] = *assertion;
  }
  // The special rotation needs a profile with a key name, no --approval and no dry run. In the
  // other cases "owner rotate" falls through to the ordinary call below.
  if (key == "owner rotate" && !given.contains("approval") && !p.KeyName.empty() && !dry_run) {
    Bytes credential = p.PasskeyID;
    if (given.contains("credential")) {
      // Padding is cut before decoding, so "AQI=" and "AQI" name the same two bytes, 1 and 2.
      std::string text = strs.at("credential");
      while (text.ends_with("=")) text.pop_back();
      std::optional<Bytes> decoded = B64UrlDecode(text);
      if (!decoded) return failAnswer(out, "--credential isn't a base64url credential id", compact);
      credential = *decoded;
    }
    if (credential.empty())
      return failAnswer(
          out, "this profile knows no passkey of its own: --credential <the new passkey's id>",
          compact);
    Result<adminclient::Answer> got =
        ownerRotate(ctx, client, p, path, org, credential, err, Now());
    Status kept = p.Keep(path, client);
    if (!got) return failAnswer(out, got.error().text(), compact);
    if (!kept) return failAnswer(out, kept.error().text(), compact);
    adminclient::Response r = got->status == 401 ? unauthorized(got->resp) : got->resp;
    return finish(out, err, c.noun, c.verbWord, r, compact);
  }
  // The arguments are moved into the request here, so everything that adds to args has to come
  // before this line.
  adminclient::Request req{std::move(args), idem, dry_run, ""};
  Result<adminclient::Answer> got =
      client.CallStepUp(ctx, c.noun, c.verbWord, req, prover, c.verb && c.verb->dry_run);
  // The session is forgotten when control confirms the end or answers 401. A failed connection or
  // another refusal leaves it in place. This has to come before Keep, which stores the client's
  // state in the profile.
  if (key == "session end" && got && (got->resp.ok || got->status == 401)) client.Session.clear();
  // Keep runs before got is looked at, since a call that was refused may still have used a counter
  // value and the next run must not start from the old one. If both went wrong, the call's error
  // is reported first.
  Status kept = p.Keep(path, client);
  if (!got) return failAnswer(out, got.error().text(), compact);
  if (!kept) return failAnswer(out, kept.error().text(), compact);
  adminclient::Response r = got->status == 401 ? unauthorized(got->resp) : got->resp;
  return finish(out, err, c.noun, c.verbWord, r, compact);
}

int runVerb(const Words& words, const VerbCall& c, std::FILE* out, std::FILE* err) {
  const adminapi::Verb& v = *c.verb;
  auto fs = newFlagSet("korvel " + c.noun + " " + c.verbWord, err);
  bool compact = false, help = false, dry_run = false;
  // The environment gives the starting values and a flag on the line overwrites them. Afterwards
  // the variables alone don't show where a value came from, which is why IsSet("socket") is asked
  // further down.
  std::string socket = env("KORVEL_ADMIN_SOCKET"), profile = env("KORVEL_PROFILE"), idem,
              passkey = env("KORVEL_PASSKEY_FILE"), sso = env("KORVEL_SSO_TOKEN");
  fs->Bool("json", &compact, "compact JSON output (the stable schema)");
  fs->Bool("help", &help, "describe this verb (with --json: machine-readable)");
  fs->String("socket", &socket, "the instance operator's admin socket");
  fs->String("profile", &profile,
             "a network profile (korvel profile init + login): use the admin API as a signed-in "
             "user");
  fs->String("idempotency-key", &idem, "make a write safe to retry");
  fs->Bool("dry-run", &dry_run, "validate and show the change without committing it");
  fs->String("passkey-file", &passkey,
             "TEST ONLY: a software passkey file that answers step-ups (dev standup and tests; "
             "the platform passkey comes with `korvel login`)");
  fs->String("sso-token", &sso,
             "a fresh access token from your organization for a step-up, or @file");
  std::map<std::string, std::string, std::less<>> strs;
  std::map<std::string, bool, std::less<>> bools;
  // Each declared argument gets an entry whether or not its flag appears, so the maps can't tell
  // what was given; the given set does that. Types other than bool are held as text until verbArgs
  // converts them.
  for (const adminclient::Arg& a : v.args) {
    if (a.type == "bool") {
      bools[a.name] = false;
    } else {
      strs[a.name] = "";
    }
  }
  for (const adminclient::Arg& a : v.args) {
    if (a.type == "bool") {
      fs->Bool(a.name, &bools[a.name], a.help);
    } else {
      fs->String(a.name, &strs[a.name], a.help);
    }
  }
  // A stray word fails here as well as an unknown flag, before anything is sent. An unknown flag
  // may mean the client's table is behind control's, so outdated is asked for a message.
  // profileAPI gets the raw words because the parse that would have read --profile has just
  // failed.
  if (Status st = fs->ParseFlagsOnly(c.rest); !st) {
    if (std::string flag = undefinedFlag(st.error()); !flag.empty()) {
      std::string msg = outdated(profileAPI(c.rest), c.noun, {c.verbWord}, flag);
      if (!msg.empty()) {
        adminclient::Response r;
        r.error = msg;
        r.code = "cli_outdated";
        printAnswer(out, r, compact);
      }
    }
    return 1;
  }
  if (socket.empty())
    profile = profileOr(profile, NamedOrg(strs.contains("org") ? strs["org"] : ""), err);
  // Answered before a transport is required, so "korvel org show --help" works with neither a
  // socket nor a profile.
  if (help) {
    emitJSON(out, describeVerb(v));
    return 0;
  }
  std::set<std::string, std::less<>> given;
  for (const adminclient::Arg& a : v.args)
    if (fs->IsSet(a.name)) given.insert(a.name);
  // Only --socket on the line beats a profile. With both KORVEL_PROFILE and KORVEL_ADMIN_SOCKET
  // set and no flags the profile is used, and adding --socket turns the same line into an operator
  // call.
  bool viaProfile = !profile.empty() && !fs->IsSet("socket");
  // A profile wins over the environment's socket; say so, since the
  // operator who set the socket would otherwise act as the profile's person
  // without a word.
  if (viaProfile && !socket.empty())
    std::fputs(fmt::format("korvel: through the profile {}, not the admin socket {} "
                           "(KORVEL_ADMIN_SOCKET): --socket {} acts as the instance operator\n",
                           profile, socket, socket)
                   .c_str(),
               err);
  std::string key = c.noun + " " + c.verbWord;
  // Through a profile, these two verbs go to their own flow when the public key or signature is
  // absent. With that argument on the line, or over the socket, they are sent like other verbs.
  if (viaProfile && ((key == "owner emergency-key new" && !given.contains("public_key")) ||
                     (key == "admin-device recover" && !given.contains("signature")))) {
    Result<std::string> token = readArg(sso);
    if (!token) return failAnswer(out, token.error().text(), compact);
    return runEmergencyProfile(profile, c.noun, NamedOrg(strs.contains("org") ? strs["org"] : ""),
                               compact, stdin, out, err, *token);
  }
  Result<adminclient::Args> args = verbArgs(given, strs, bools, v);
  if (!args) return failAnswer(out, args.error().text(), compact);
  // Done before the transports part, so both send the text submitReport returns, and a report over
  // its budget is refused without a call.
  if (key == "bug submit" && args->contains("report")) {
    Result<std::string> report = submitReport((*args)["report"].text);
    if (!report) return failAnswer(out, report.error().text(), compact);
    (*args)["report"] = json::RawJson{*report};
  }
  if (viaProfile)
    return callProfile(profile, c, std::move(*args), given, strs, compact, idem, dry_run, sso, out,
                       err);
  if (socket.empty()) return failAnswer(out, std::string(kNoTransport), compact);
  Result<adminclient::Response> r = callAdmin(socket, c.noun, c.verbWord, *args, idem, dry_run, "");
  if (!r) return failAnswer(out, r.error().text(), compact);
  return finish(out, err, c.noun, c.verbWord, *r, compact);
}

// Looks at the raw words because it decides which command runs before a flag set exists. "--file
// x", "-file x", "--file=x" and "-file=x" match, while "--files" doesn't. With a match "audit
// verify" checks a local file; without one it goes on to the verb table.
bool hasFileFlag(const Words& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--file" || w == "-file" || w.starts_with("--file=") || w.starts_with("-file="))
      return true;
  }
  return false;
}

}  // namespace dispatch

int notInBuild(std::FILE* out, std::string_view words) {
  return failAnswer(out, fmt::format("korvel {} isn't part of this build", words));
}

int printVerbs(std::FILE* out, std::string_view noun) {
  auto list = commands(noun);
  if (!list.err.empty()) return failAnswer(out, list.err);
  emitJSON(out, list.list);
  return 0;
}

Result<adminclient::Args> verbArgs(const std::set<std::string, std::less<>>& given,
                                   const std::map<std::string, std::string, std::less<>>& strs,
                                   const std::map<std::string, bool, std::less<>>& bools,
                                   const adminapi::Verb& v) {
  adminclient::Args out;
  for (const adminclient::Arg& a : v.args) {
    // A flag that wasn't given leaves no key at all, which keeps it distinct from one given as
    // empty: a string flag set to "" is sent as an empty JSON string.
    if (!given.contains(a.name)) continue;
    auto s = strs.find(a.name);
    std::string value = s == strs.end() ? "" : s->second;
    if (a.type == "int") {
      int64_t n = 0;
      // from_chars stops quietly at the first character it can't use, so "12a" yields 12 without
      // an error and only the comparison of end refuses it. A number too large for 64 bits sets
      // ec. Writing n back with to_string also turns "007" into 7, as JSON allows no leading
      // zeros.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return Fail("--" + a.name + " must be an integer");
      out[a.name] = json::RawJson{std::to_string(n)};
    } else if (a.type == "bool") {
      auto b = bools.find(a.name);
      out[a.name] = json::RawJson{b != bools.end() && b->second ? "true" : "false"};
    } else if (a.type == "json") {
      std::string text = value;
      // A read error leaves the function as it is, without the flag's name in front.
      if (text.starts_with("@")) text = KORVEL_TRY(ReadFile(text.substr(1)));
      boost::system::error_code ec;
      (void)boost::json::parse(text, ec);
      // The parse is only a check and its value is thrown away. The argument keeps the text as
      // written, spacing included.
      if (ec) return Fail("--" + a.name + " must be JSON (or @file)");
      out[a.name] = json::RawJson{text};
    } else if (a.type == "list") {
      std::vector<std::string> pieces;
      size_t start = 0;
      // The test for the last comma comes after the piece is stored, so the text behind it isn't
      // lost. " a , ,b " gives "a" and "b", the blank piece being skipped, and " , " leaves no
      // pieces and is sent as null.
      for (;;) {
        size_t comma = value.find(',', start);
        std::string piece = dispatch::trim(std::string_view(value).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      out[a.name] = json::RawJson{pieces.empty() ? "null" : json::Marshal(pieces)};
    } else {
      out[a.name] = json::RawJson{json::Marshal(value)};
    }
  }
  return out;
}

Result<adminclient::Response> callAdmin(const std::string& socket, std::string_view noun,
                                        std::string_view verb, const adminclient::Args& args,
                                        const std::string& idempotency_key, bool dry_run,
                                        const std::string& nonce) {
  net::ClientOptions opts;
  // The socket path decides where the call goes; this address only supplies the host part of the
  // URL.
  opts.base_url = "http://admin";
  opts.unix_socket = socket;
  opts.timeout = std::chrono::seconds(120);
  net::HttpClient http(opts);
  adminclient::Request body{args, idempotency_key, dry_run, nonce};
  std::string path = "/v1/admin/" + std::string(noun) + "/";
  // A two-word verb has to stay one path segment, so "site-node show" becomes "site-node%20show".
  for (char ch : verb) path += ch == ' ' ? std::string("%20") : std::string(1, ch);
  net::ClientRequest req;
  req.method = "POST";
  req.path = path;
  req.headers.Set("Content-Type", "application/json");
  req.body = json::Marshal(body);
  Result<net::Response> sent = http.Do(Context::Background(), req);
  // Only a socket without a listener gets this wording, with the cause wrapped inside. Other
  // failures pass through the KORVEL_TRY below in their own words.
  if (!sent && Is(sent.error(), net::kErrNoListener))
    return Fail(Error::Wrapped(
        fmt::format("the admin socket {} doesn't answer: nothing listens there (is korvel control "
                    "running with this admin_socket?)",
                    socket),
        sent.error()));
  net::Response got = KORVEL_TRY(std::move(sent));
  return adminclient::ReadAnswer(got, "the admin socket " + socket);
}

// The order of the tests matters, since local commands share nouns with table verbs: "bug guide"
// and "bug collect" are caught here, while "bug submit" reaches runVerb.
int runCLI(const Words& words, std::FILE* out, std::FILE* err) {
  using dispatch::isFlag;
  if (words.empty()) {
    std::fputs("usage: korvel <noun> <verb> [flags]  (korvel help --json lists every verb)\n", err);
    return 1;
  }
  const std::string& w1 = words[0];
  if (w1 == "-h" || w1 == "help" || w1 == "--help")
    return printHelp(dispatch::after(words, 1), out, err);
  if (w1 == "db") return notInBuild(out, "db");
  if (w1 == "sso") return runSSO(dispatch::after(words, 1), out, err);
  if (w1 == "docs") return runDocs(dispatch::after(words, 1), out, err);
  if (w1 == "skill") return runSkill(dispatch::after(words, 1), out, err);
  if (w1 == "registry") return runRegistry(dispatch::after(words, 1), out, err);
  if (w1 == "opchannel") return runOpChannel(dispatch::after(words, 1), out, err);
  if (w1 == "batch") return runBatch(dispatch::after(words, 1), out, err);
  if (w1 == "join" || w1 == "nonce" || w1 == "login" || w1 == "signup")
    return runProfileCmd(words, out, err);
  if (words.size() >= 2) {
    if (w1 == "bug" && (words[1] == "guide" || words[1] == "collect"))
      return runBug(dispatch::after(words, 1), out, err);
    if (w1 == "profile" && words[1] == "init") return runProfileCmd(words, out, err);
  }
  // Everything below reads words[1], so a lone noun has to end here.
  if (words.size() == 1) {
    std::fputs(
        fmt::format("usage: korvel {} <verb> [flags]  (korvel help --json lists every verb)\n", w1)
            .c_str(),
        err);
    return 1;
  }
  const std::string& w2 = words[1];
  if (w1 == "org" && w2 == "setup") return runOrgSetup(dispatch::after(words, 2), out, err);
  if (w1 == "audit" && w2 == "export") return runAuditExport(dispatch::after(words, 2), out, err);
  if (w1 == "audit" && w2 == "verify" && dispatch::hasFileFlag(words, 2))
    return runAuditVerifyFile(dispatch::after(words, 2), out, err);
  // Both spellings of the command are taken, as separate words or as one quoted word, and each
  // drops as many words as it used, so the fetch sees the same flags.
  if (w1 == "edge" && w2 == "site-node" && words.size() >= 3 && words[2] == "fetch")
    return runSiteNodeFetch(dispatch::after(words, 3), out, err);
  if (w1 == "edge" && w2 == "site-node fetch")
    return runSiteNodeFetch(dispatch::after(words, 2), out, err);
  if (w1 == "org" && w2 == "standup") return runOrgStandup(dispatch::after(words, 2), out, err);
  if (w2 == "--help") return printVerbs(out, w1);
  dispatch::VerbCall c;
  c.noun = w1;
  // The two-word verb is tried first. If the table lacks it, the one-word lookup follows and the
  // extra word stays in rest: "org show oops" finds "show", and the flag parser then refuses
  // "oops".
  if (words.size() >= 3 && !isFlag(words[2])) {
    std::string two = w2 + " " + words[2];
    if (const adminapi::Verb* v = lookupVerb(w1, two)) {
      c.verb = v;
      c.verbWord = two;
      c.rest = dispatch::after(words, 3);
    }
  }
  if (!c.verb) {
    if (const adminapi::Verb* v = lookupVerb(w1, w2)) {
      c.verb = v;
      c.verbWord = w2;
      c.rest = dispatch::after(words, 2);
    }
  }
  // Both readings of the line are offered to outdated, which may know the verb from a newer
  // control. Without a message from it the command is simply unknown. Either way nothing is run
  // and the exit code is 4.
  if (!c.verb) {
    Words candidates{w2};
    if (words.size() >= 3 && !isFlag(words[2])) candidates.push_back(w2 + " " + words[2]);
    adminclient::Response r;
    r.error = outdated(profileAPI(dispatch::after(words, 2)), w1, candidates, "");
    r.code = "cli_outdated";
    if (r.error.empty()) {
      r.error = fmt::format("unknown command {} {}", Quote(w1), Quote(w2));
      r.code = "not_found";
    }
    printAnswer(out, r, false);
    return 4;
  }
  return dispatch::runVerb(words, c, out, err);
}

}  // namespace korvel::cli
