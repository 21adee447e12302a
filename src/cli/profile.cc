/*
 * Runs the client's nonce, profile init, signup, login and join commands, with the JSON answer on
 * out and prompts, notes and warnings on err. runProfileCmd parses the words into one Flags,
 * settles which profile file is meant and hands both to runInit, runLogin or runSignup, which fill
 * option structs with callbacks and call cliprofile. A join first makes or reuses a profile from
 * its link, then goes through runSignup, and the SignupEnd reported there decides whether a newly
 * made profile is taken away again. The functions after profilecmd also supply profile lookup,
 * step-up provers and SSO tokens.
 */
#include "cli/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "base/file.h"
#include "cli/answer.h"
#include "cli/clicurrency.h"
#include "cli/joincard.h"
#include "cli/passkey_words.h"
#include "cli/pinprompt.h"
#include "cliprofile/handoff.h"
#include "cliprofile/init.h"
#include "cliprofile/join.h"
#include "cliprofile/location.h"
#include "cliprofile/login.h"
#include "cliprofile/prover.h"
#include "cliprofile/signup.h"
#include "cliprofile/visit.h"
#include "signin/errors.h"

namespace korvel::cli {
namespace profilecmd {

// Doesn't flush, unlike pinprompt::put; a caller that then waits for the user, such as askJoin,
// flushes for itself.
void put(std::FILE* err, std::string_view s) { std::fwrite(s.data(), 1, s.size(), err); }

// A failed lookup gives an empty name, not an error, so a command that has no use for the device
// name isn't stopped by it.
std::string hostName() {
  Result<std::string> name = cliprofile::DeviceName();
  return name ? *name : std::string();
}

// Every flag of the five commands, in one set, in table order.
struct Flags {
  // KORVEL_PROFILE fills profile before any flag is parsed. runProfileCmd only looks at whether
  // profile is empty, so a path from the environment counts as given just as one from --profile
  // does.
  std::string profile = env("KORVEL_PROFILE"), api, aud, org, nonce, invite, new_org, org_name;
  bool reg = false, accept_terms = false;
  std::string ident, name, device_name = hostName(), registration, passkey_file, oidc_token,
                           assertion, key = "tpm";
  bool sso = false, no_sso = false, any_passkey = false;
  std::string rp_id, rp_origin, sso_issuer, sso_client_id, sso_scope, visit, home;
  bool another = false, yes = false, no_tech = false, json_out = true;

  // Hands the parser the addresses of these members, so the Flags object must stay where it is
  // until parsing is over.
  void declare(FlagSet& fs) {
    fs.String("profile", &profile,
              "the profile file (default: this computer's, shared with the console)");
    fs.String("api", &api, "the admin API URL (profile init)");
    fs.String("aud", &aud, "the controller id (profile init)");
    fs.String("org", &org,
              "the org id (profile init; omit for a self-serve sign-up, which sets it)");
    fs.String("nonce", &nonce, "the request nonce the proof is bound to (from `korvel nonce`)");
    fs.String("invite", &invite, "the invite code (signup)");
    fs.String("new-org", &new_org,
              "self-serve signup: the new org's handle, with you as its first Owner (no --invite)");
    fs.String("org-name", &org_name,
              "self-serve signup: the new org's display name (default: the handle)");
    fs.Bool("register", &reg,
            "self-serve signup: also make the org's registry request with this passkey; `org "
            "setup --approval` then asks one more passkey prompt. A --registration must then be "
            "over the register challenge");
    fs.Bool("accept-terms", &accept_terms,
            "self-serve signup: you agree to the statement it shows, for the new org (the sign-up "
            "clickwrap; never assumed)");
    fs.String("ident", &ident, "self-serve signup: your locked identifier, a short handle");
    fs.String("name", &name, "display name (signup)");
    fs.String("device-name", &device_name,
              "this device's name, shown to whoever approves it (signup, login)");
    fs.String("registration", &registration,
              "the passkey registration JSON over the nonce, or @file (signup)");
    fs.String("passkey-file", &passkey_file,
              "TEST ONLY (a lab build; a release build refuses it): signup, join: register a "
              "software passkey kept in this file over the challenge, in place of the platform "
              "passkey");
    fs.String("oidc-token", &oidc_token,
              "the home org's SSO: an ID token whose nonce is --nonce, alongside the passkey "
              "(signup, login)");
    fs.String("assertion", &assertion,
              "a passkey assertion over the nonce, JSON or @file (login; without it, the platform "
              "passkey prompts)");
    fs.String("key", &key,
              "profile init: the device key: tpm (the person's key in the TPM) or software");
    fs.Bool("sso", &sso,
            "login, signup: also sign in with your organization's SSO in the browser (login does "
            "it anyway once the profile knows your org's SSO)");
    fs.Bool("no-sso", &no_sso,
            "login: sign in with the passkey alone, even when the profile knows your org's SSO");
    fs.Bool("any-passkey", &any_passkey, passkeyWords().anyPasskeyHelp);
    fs.String("rp-id", &rp_id,
              "profile init: the passkey relying party id (default: the --api host)");
    fs.String("rp-origin", &rp_origin,
              "profile init: the passkey origin (default: https:// and the --api host)");
    fs.String("sso-issuer", &sso_issuer,
              "profile init: the org's SSO issuer, when sign-up needs it (else the first passkey "
              "sign-in records it)");
    fs.String("sso-client-id", &sso_client_id,
              "profile init: the client id Korvel uses at --sso-issuer");
    fs.String("sso-scope", &sso_scope,
              "profile init: Korvel's API scope at the issuer (default api://<client id>/.default, "
              "Entra's default Application ID URI)");
    fs.String("visit", &visit,
              "login: run the first visit from this computer now, of kind admin or tech (a "
              "visit's profile runs an admin one by itself until it has its passkey here)");
    fs.String("home", &home,
              "profile init: a visit (build 3): your profile at your home org on another "
              "instance; the new profile, for the client org here, signs in with the same device "
              "key");
    fs.Bool("another", &another, passkeyWords().anotherHelp);
    fs.Bool("yes", &yes,
            "join: you checked the control, org and sign-in the link names (else it asks)");
    fs.Bool("no-tech", &no_tech,
            "join: don't ask the Korvel service for this computer's tunnel key (the join names "
            "the console key alone)");
    fs.Bool("json", &json_out, "JSON output (always)");
  }
};

// loginFailCode compares an error's whole text with this, so an error that carries these words
// must match them to the letter; one with a prefix added would be coded "error".
constexpr std::string_view kOwnerNoSSO =
    "this seat holds Owner, and Owners never use SSO (decision 460): this profile no longer asks "
    "for SSO; sign in again (korvel login, or korvel login --no-sso)";

// Gives an error that came without an answer the same shape as an answer, so both are printed by
// one path. ok is left at its default.
Response refusal(const Error& err, std::string code) {
  Response r;
  r.error = err.text();
  r.code = std::move(code);
  return r;
}

// A login or sign-up answer's session is never printed.
void hideSession(Response& r) {
  // Must run before the answer is printed. Text that doesn't parse, isn't an object or has no
  // session stays as it is; otherwise the value is replaced and the whole result written anew, the
  // key kept so that a reader still sees that a session exists.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.result.text, ec);
  if (ec || !v.is_object() || !v.as_object().contains("session")) return;
  v.as_object()["session"] = "(stored in the profile)";
  r.result = json::RawJson{json::Marshal(v)};
}

// The exit code is taken from the same answer that is printed, so a script sees the two agree.
int printCompact(std::FILE* out, const Response& r) {
  printAnswer(out, r, true);
  return exitFor(r);
}

// Makes the profile, or takes up an existing one, and describes it in one JSON object. pathGiven
// tells a path the user chose from one that was worked out, and only the latter may be swapped for
// another file.
int runInit(const Flags& f, bool pathGiven, std::string path, std::FILE* out) {
  if (f.another && !f.home.empty())
    return failAnswer(out,
                      "--home takes the person from your profile at home: make that one with "
                      "--another, not this one");
  // Without this check a second person's profile could be aimed at the default path, which belongs
  // to the first.
  if (f.another && !pathGiven)
    return failAnswer(out, "--another needs --profile: the second person's own file");
  cliprofile::InitOptions o;
  o.API = f.api;
  o.Aud = f.aud;
  o.Org = f.org;
  o.Key = f.key;
  o.RPID = f.rp_id;
  o.RPOrigin = f.rp_origin;
  o.SSOIssuer = f.sso_issuer;
  o.SSOClientID = f.sso_client_id;
  o.SSOScope = f.sso_scope;
  o.Another = f.another;
  o.Home = f.home;
  Result<cliprofile::InitResult> made = cliprofile::Init(path, o);
  // With no path given, an ExistingError names the file that is already there, and Init is tried
  // once more on it. With a path given, the error is reported instead, so the user's choice is
  // never replaced silently.
  if (!made && !pathGiven) {
    if (const auto* existing = As<cliprofile::ExistingError>(made.error())) {
      // Copied before made is assigned, because existing points into the error that made holds.
      // The copy is also what the answer reports as "profile".
      path = existing->Path;
      made = cliprofile::Init(path, o);
    }
  }
  if (!made) return failAnswer(out, made.error().text());
  const cliprofile::Profile& p = made->profile;
  json::Writer w;
  w.BeginObject();
  w.Key("kid");
  w.String(made->kid);
  w.Key("profile");
  w.String(path);
  w.Key("key");
  // A visit's profile signs in with the device key of the home profile, so its kind is read from
  // the profile; --key says nothing about it.
  w.String(p.Home ? cliprofile::KeyKind(p) : f.key);
  w.Key("rp");
  // The id as stored, in the form passkeys use it; the origin is no part
  // of it (a profile whose origin RP refuses still has its id).
  Result<std::string> rp = p.RelyingPartyID();
  w.String(rp ? *rp : p.RPID);
  w.Key("sso");
  if (p.SSO) {
    w.Raw(json::Marshal(*p.SSO));
  } else {
    // "sso" is always present, null when the profile knows none, whereas "home" appears only for a
    // visit.
    w.Null();
  }
  if (p.Home) {
    w.Key("home");
    w.String(p.Home->path);
  }
  w.EndObject();
  Response r;
  r.ok = true;
  r.result = json::RawJson{w.Take()};
  emitJSON(out, r);
  return 0;
}

// "refused" for the sign-in's refusals of the passkey or SSO, else "error".
std::string loginFailCode(const Error& e) {
  // Two errors are recognised by identity, the third by its text alone. A script can tell
  // "refused", where sign-in itself said no, from "error", which covers everything else.
  bool refused = Is(e, cliprofile::kErrNotThisOrg) || Is(e, cliprofile::kErrOrgNeedsSSO) ||
                 e.text() == kOwnerNoSSO;
  return refused ? "refused" : "error";
}

void browserLine(std::FILE* err, const std::string& issuer) {
  put(err, fmt::format("Opening your browser to sign in with {}\n", issuer));
}

// A visit's first sign-in from this computer: the visit at the client org,
// vouched for by the home. An answer to print when the login stops here.
std::optional<Response> runVisit(const Context& ctx, const Flags& f, const std::string& path,
                                 const cliprofile::HomeSeat& seat, std::FILE* err) {
  // AdminVouchers gets the home seat's path, while path below is the visit's own profile: the two
  // must not be swapped.
  const cliprofile::VisitOptions v{.Kind = f.visit,
                                   .IDToken = f.oidc_token,
                                   .Nonce = f.nonce,
                                   .Name = f.name,
                                   .DeviceName = f.device_name,
                                   .Vouchers = cliprofile::AdminVouchers(seat.path),
                                   .TechRegister = clientRegistersTech()};
  Result<Response> got = cliprofile::Visit(
      ctx, path,
      [err](const std::string& org) {
        put(err, fmt::format("Visiting from your home org {}: {} for your passkey there.\n", org,
                             passkeyWords().asks));
      },
      [err](const std::string& org) {
        put(err, fmt::format("Now a new passkey for {}: {}.\n", org, passkeyWords().again));
      },
      [err](const std::string& issuer) { browserLine(err, issuer); }, v);
  // There are three ways out: an error becomes a refusal, an answer that isn't ok is returned as
  // it stands, and success returns nullopt, which tells runLogin to go on and sign in.
  if (!got) return refusal(got.error(), loginFailCode(got.error()));
  if (!got->ok) return std::move(*got);
  put(err,
      fmt::format("Your home org vouched for this computer. Signing in with the new passkey: {}.\n",
                  passkeyWords().last));
  return std::nullopt;
}

// Takes Flags by value because a visit clears its token and nonce before the ordinary sign-in that
// follows.
int runLogin(Flags f, const std::string& path, std::FILE* out, std::FILE* err) {
  if (!f.visit.empty() && f.visit != "admin" && f.visit != "tech")
    return failAnswer(out, "--visit is admin or tech");
  Context ctx = Context::Background();
  Result<cliprofile::Profile> loaded = cliprofile::Load(path);
  // A visit's profile without a passkey runs the visit by itself; with one, only --visit starts it
  // again. A failed load isn't reported here: without --visit the same path goes on to Login.
  if (loaded && loaded->Home && (loaded->PasskeyID.empty() || !f.visit.empty())) {
    if (std::optional<Response> stop = runVisit(ctx, f, path, *loaded->Home, err))
      return printCompact(out, *stop);
    // The visit's token and nonce were for the visit alone.
    f.oidc_token.clear();
    f.nonce.clear();
  } else if (!f.visit.empty()) {
    return failAnswer(out,
                      "--visit needs a visit's profile (korvel profile init --home <your profile "
                      "at home>)");
  }
  cliprofile::LoginOptions o;
  o.Nonce = f.nonce;
  if (!f.assertion.empty()) {
    // The lambda owns a copy and reads an @file only when it is called, so a file that can't be
    // read comes back as the assertion's error.
    std::string value = f.assertion;
    o.Assertion = [value]() -> Result<json::RawJson> {
      return json::RawJson{KORVEL_TRY(readArg(value))};
    };
  }
  o.IDToken = f.oidc_token;
  o.SSO = f.sso;
  o.NoSSO = f.no_sso;
  o.DeviceName = f.device_name;
  o.AnyPasskey = f.any_passkey;
  // The three callbacks only write to err, each when Login reaches that stage.
  Result<Response> got = cliprofile::Login(
      ctx, path,
      [err] { put(err, fmt::format("Signing in to Korvel: {}.\n", passkeyWords().asks)); },
      [err](const std::string&) { put(err, passkeyWords().choose); },
      [err](const std::string& issuer) { browserLine(err, issuer); }, o);
  // No answer came, so there is no session to hide and the statement step below is skipped.
  if (!got) return printCompact(out, refusal(got.error(), loginFailCode(got.error())));
  Response r = std::move(*got);
  if (r.ok) {
    // Control's word on why the SSO sign-in left this computer waiting.
    boost::system::error_code ec;
    // Read here, while the answer is still as it was received. A result that doesn't parse or a
    // hint that isn't a string just means no warning.
    boost::json::value v = boost::json::parse(r.result.text, ec);
    if (!ec && v.is_object())
      if (const boost::json::value* hint = v.as_object().if_contains("sso_hint");
          hint && hint->is_string())
        put(err, fmt::format("warning: signed in, but {}\n", std::string_view(hint->as_string())));
    cliprofile::AgentStatementHandoff agent;
    // The sign-in already stands, so a failure here is a warning and leaves r, and with it the
    // exit code, alone. A statement that wasn't taken is told in its own words; other failures are
    // introduced as a statement still lacking.
    if (Status st = cliprofile::StatementAtHome(ctx, path, agent); !st) {
      if (Is(st.error(), cliprofile::kErrStatementNotTaken)) {
        put(err, fmt::format("warning: signed in; {}\n", st.error().text()));
      } else {
        put(err, fmt::format("warning: signed in, but no statement from your home for this "
                             "computer yet: {}\n",
                             st.error().text()));
      }
    }
  }
  hideSession(r);
  return printCompact(out, r);
}

// How a sign-up ended, for a join that takes away what it made when it
// didn't join.
enum class SignupEnd {
  kJoined,
  kNotJoined,  // nothing of it stays with control
  kKept,       // control may hold it
  kRetry,      // its answer tells to run it again, which takes up what it made
};

// The end of a sign-up that came back without an answer.
SignupEnd endOf(const Error& e) {
  // Asked first, so that an error telling the request was sent means kept, whatever else it
  // carries: deleting the key then could orphan a sign-up that control holds.
  if (As<cliprofile::SentError>(e)) return SignupEnd::kKept;
  // Running again takes up what this attempt left, so the profile has to survive; the caller
  // neither removes it nor prints the note about a kept one.
  if (Is(e, signin::kErrPasskeyNotSaved)) return SignupEnd::kRetry;
  return SignupEnd::kNotJoined;
}

// The end of one that answered.
SignupEnd endOf(const cliprofile::SignupResult& r) {
  // Refused outranks the response's own code. After it, "pending" counts as joined although ok
  // isn't set, and any other answer is treated as one that control may have acted on.
  if (r.Refused) return SignupEnd::kNotJoined;
  if (r.Resp.ok || r.Resp.code == "pending") return SignupEnd::kJoined;
  return SignupEnd::kKept;
}

// Serves both signup and join: an empty link means a plain signup. end, when given, is set once
// Signup has returned; an early return on a bad link leaves it as the caller had it.
int runSignup(const Flags& f, const std::string& path, std::FILE* out, std::FILE* err,
              const std::string& link, const Context& ctx = Context::Background(),
              SignupEnd* end = nullptr) {
  cliprofile::SignupOptions o;
  o.Nonce = f.nonce;
  o.Invite = f.invite;
  o.Name = f.name;
  o.DeviceName = f.device_name;
  if (!f.registration.empty()) {
    // As with login's assertion, the value is copied and an @file is read only when the
    // registration is asked for.
    std::string value = f.registration;
    o.Registration = [value]() -> Result<json::RawJson> {
      return json::RawJson{KORVEL_TRY(readArg(value))};
    };
  }
  o.IDToken = f.oidc_token;
  o.SSO = f.sso;
  // Kept outside o because the summary after a successful join needs the link again.
  std::optional<protocol::InviteLink> parsedLink;
  if (!link.empty()) {
    Result<protocol::InviteLink> l = protocol::ParseInviteLink(link);
    if (!l) return failAnswer(out, l.error().text());
    parsedLink = *l;
    o.Link = parsedLink;
    o.NoTech = f.no_tech;
  }
  if (!f.new_org.empty()) {
    // Filled by position: handle, display name, the person's name, identifier, then whether to
    // register. A change in the order of NewOrgReq's fields must be followed here.
    o.NewOrg = protocol::NewOrgReq{f.new_org, f.org_name, f.name, f.ident, f.reg};
    std::string display = f.org_name, handle = f.new_org;
    bool accept = f.accept_terms;
    // Signup calls this with its own client. Without --accept-terms it fails after showing the
    // texts, so acceptance never comes about by default.
    o.Terms = [display, handle, accept, err](const Context& ctx, adminclient::Client& c) {
      return signupClickwrap(ctx, c, display, handle, accept, err);
    };
  }
  Result<cliprofile::SignupResult> got = cliprofile::Signup(
      ctx, path,
      [err] {
        put(err, fmt::format("Creating your Korvel passkey: {}.\n", passkeyWords().asksNew));
      },
      [err](const std::string& issuer) {
        put(err, fmt::format("Opening your browser to sign in with {}\n", issuer));
      },
      [err](const std::string& handle, const std::string& aud) {
        put(err,
            fmt::format("This passkey also asks to register {} on {}; you approve its registry "
                        "entry next (1 more passkey prompt).\n",
                        handle, aud));
      },
      o);
  // Set before any of the returns below, so that a join learns the end for errors and answers
  // alike.
  if (end) *end = got ? endOf(*got) : endOf(got.error());
  if (!got) {
    const Error& e = got.error();
    // The order matters only for the wording: a refusal gets its own code, and an unsaved passkey
    // gets advice to run the command again, which fits endOf's kRetry.
    if (As<cliprofile::RefusedError>(e)) return printCompact(out, refusal(e, "refused"));
    if (Is(e, signin::kErrPasskeyNotSaved)) {
      Response r;
      r.error = e.text() +
                ". Then run the same command again: it picks up where it stopped. Never rename or "
                "delete the profile";
      r.code = "error";
      return printCompact(out, r);
    }
    return printCompact(out, refusal(e, "error"));
  }
  cliprofile::SignupResult& res = *got;
  // fmt::runtime is needed because the note is picked per platform at run time and can't be
  // checked as a constant format string.
  if (res.OwnerNote) put(err, fmt::format(fmt::runtime(passkeyWords().ownerNote), res.OrgLabel));
  if (res.RefreshErr)
    put(err, fmt::format("warning: signed up, but your SSO sign-in couldn't be kept on this "
                         "computer (the next step-up asks for it again): {}\n",
                         res.RefreshErr->text()));
  // Only an ok answer gets a summary, so a pending join prints none here. A link takes precedence,
  // which keeps the two summaries from both appearing.
  if (res.Resp.ok && parsedLink) joinSummary(err, *parsedLink, res);
  if (res.Resp.ok && !parsedLink && !f.new_org.empty()) newOrgSummary(err, f.new_org, res);
  hideSession(res.Resp);
  return printCompact(out, res.Resp);
}

// The host of a URL without its port.
std::string hostNoPort(const std::string& url) {
  std::string host = hostOf(url);
  // An IPv6 address is full of colons, so it is cut at its bracket: "[::1]:8443" gives "[::1]".
  if (host.starts_with("[")) return host.substr(0, host.find(']') + 1);
  // Without a colon the whole host is returned; "localhost:8443" is cut at index 9 to "localhost".
  return host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
}

// The link as a person copies it from an answer: JSON writes its "&" as
// \u0026, and may write "/" as \/. A link itself never holds a backslash
// (its values write one as %5C), so each escape reads as the character it
// stands for; the parse then judges the result.
std::string linkAsTyped(std::string_view shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept, which also keeps shown[i
    // + 1] in range.
    if (shown[i] != '\\' || i + 1 == shown.size()) {
      out += shown[i];
      continue;
    }
    const char next = shown[i + 1];
    // When "u" is the last character, substr starts exactly at the end and gives an empty view,
    // which then fails the four-digit test.
    const std::string_view hex = next == 'u' ? shown.substr(i + 2, 4) : std::string_view();
    const bool four = hex.size() == 4 && std::all_of(hex.begin(), hex.end(), [](char c) {
                        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                      });
    const unsigned long cp = four ? std::stoul(std::string(hex), nullptr, 16) : 0x80;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      i += 5;
    } else if (next == '/' || next == '\\' || next == '"') {
      out += next;
      ++i;
    } else {
      out += shown[i];
    }
  }
  return out;
}

// The join's profile, made from the link or reused; on success the invite
// is the link's code and --sso follows the link.
Status joinProfile(std::string& path, const std::string& link, Flags& f, bool tunnels,
                   std::FILE* err, bool* made) {
  // Parsed here only to turn down a bad link before the question is put or a profile made; the
  // result itself isn't used.
  protocol::InviteLink parsed = KORVEL_TRY(protocol::ParseInviteLink(link));
  (void)parsed;
  if (!f.new_org.empty() || !f.invite.empty())
    return Fail("korvel join takes its invite from the link: no --invite or --new-org");
  // Copied into plain values so that confirm doesn't hold on to f, which is changed further down.
  bool yes = f.yes;
  std::string device = f.device_name;
  cliprofile::ConfirmFn confirm = [err, yes, device, tunnels](const protocol::InviteLink& l) {
    put(err, fmt::format("This invite link joins you to:\n  control     {} (controller {})\n  org "
                         "        {}\n  passkey for {}\n",
                         l.API, l.Controller, l.Org, hostNoPort(l.API)));
    if (!l.Issuer.empty())
      put(err,
          fmt::format("  SSO         {} (client {}): your browser opens there, then your passkey\n",
                      l.Issuer, l.ClientID));
    joinCard(err, device, tunnels, l);
    // --yes skips the question only: the control, org and card above it are printed either way.
    return yes || askJoin(err);
  };
  cliprofile::JoinProfileResult joined;
  if (!path.empty()) {
    joined = KORVEL_TRY(cliprofile::JoinProfile(path, link, f.key, confirm));
  } else {
    // This made is the result of JoinDefault and hides the bool pointer of the same name inside
    // this block. The path it chose goes back through the reference, since runSignup must work on
    // the same file.
    cliprofile::JoinDefaultResult made = KORVEL_TRY(cliprofile::JoinDefault(link, f.key, confirm));
    path = made.path;
    joined = made.join;
  }
  f.invite = joined.code;
  // Only ever switched on: a link without SSO leaves a --sso the user gave in force.
  if (joined.sso) f.sso = true;
  *made = joined.made;
  return Ok();
}

}  // namespace profilecmd

bool askJoin(std::FILE* err) {
  profilecmd::put(err, "Join? [y/N] ");
  // The prompt has no newline and put doesn't flush, so a buffered stream could otherwise hold it
  // back while the read waits.
  std::fflush(err);
  std::string line;
  // End of input ends the line too. So does a read cut short by Ctrl-C, as EndSignalsHeld installs
  // its handler without SA_RESTART; an empty line then means no.
  for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin))
    line += static_cast<char>(c);
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return false;
  // Only the first word counts: for "  Yes please" b is 2 and the next blank is at 5, which gives
  // "Yes", lowered to "yes". Without a later blank the count runs past the end and substr stops
  // there.
  std::string word = line.substr(b, line.find_first_of(" \t\r", b) - b);
  for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return word == "y" || word == "yes";
}

// Shows the statement and each text before it looks at accept, so the user sees what is agreed to
// even with --accept-terms. The acceptances it returns cover exactly the texts just listed, by id,
// version and hash.
Result<std::vector<protocol::Acceptance>> signupClickwrap(const Context& ctx,
                                                          adminclient::Client& client,
                                                          const std::string& displayName,
                                                          const std::string& handle, bool accept,
                                                          std::FILE* err) {
  adminclient::SignupTerms terms = KORVEL_TRY(client.Legal(ctx));
  // The handle stands in for a missing display name, both in the statement and in the failure
  // below.
  std::string label = displayName.empty() ? handle : displayName;
  std::string statement = terms.statement;
  // The search goes on after the inserted label, not at its start: an org whose name is itself
  // "{org name}" would otherwise be replaced without end. The 10 below is the length of that
  // placeholder.
  for (size_t at = statement.find("{org name}"); at != std::string::npos;
       at = statement.find("{org name}", at + label.size()))
    statement.replace(at, 10, label);
  profilecmd::put(err, statement + "\n");
  for (const adminclient::LegalText& t : terms.texts)
    profilecmd::put(err, fmt::format("  {} (version {}): {}\n", t.title, t.version, t.url));
  if (!accept)
    return Fail(fmt::format(
        "to create {}, read the texts above and sign up again with --accept-terms", label));
  std::vector<protocol::Acceptance> out;
  // Taken once, so all acceptances of one sign-up bear the same time.
  int64_t at = UnixMilli(Now());
  for (const adminclient::LegalText& t : terms.texts)
    out.push_back({t.id, t.version, t.sha256, at});
  return out;
}

// A given path wins without a lookup. An empty result means none was found, and the caller has to
// deal with that.
std::string profileOr(const std::string& path, const NamedOrg& org, std::FILE* err) {
  if (!path.empty()) return path;
  Result<cliprofile::FindResult> found = cliprofile::FindOrg("", org.Text());
  if (!found) return {};
  // Says which file was picked only when there was a choice, since a command could otherwise run
  // against an org the user didn't expect.
  if (found->count > 1)
    profilecmd::put(err, fmt::format("korvel: using {}, the one used last of {} sign-ins on this "
                                     "computer (--profile picks another)\n",
                                     found->path, found->count));
  return found->path;
}

void printStepUp(std::FILE* err, std::string_view word, const adminclient::StepUpTicket& t) {
  // A ticket for a single write has no items, only its summary. With items, their order is shown
  // because one passkey covers them all and the run stops at the first refusal.
  if (t.items.empty()) {
    profilecmd::put(err, fmt::format("{} {}\n", word, t.summary));
    return;
  }
  profilecmd::put(err, fmt::format("{} {} writes in this org, in this order, with one passkey (it "
                                   "stops at the first one refused; all by {}):\n",
                                   word, t.items.size(), t.run_until));
  for (const adminclient::StepUpItem& it : t.items)
    profilecmd::put(err, fmt::format("  {}\n", it.summary));
}

adminclient::Prover platformProver(const cliprofile::Profile& p, const std::string& path,
                                   std::FILE* err) {
  // A profile without a key name can't prove anything, so the caller gets an empty prover and must
  // test for it.
  if (p.KeyName.empty()) return nullptr;
  cliprofile::Prompt prompt;
  // Prints and agrees at once: it never asks a question or turns the ticket down itself.
  prompt.Confirm = [err](const Context&, const adminclient::StepUpTicket& t) -> Status {
    printStepUp(err, "Confirm:", t);
    return Ok();
  };
  prompt.Browser = [err](const std::string& issuer) {
    profilecmd::put(err, fmt::format("Opening your browser to confirm with {}\n", issuer));
  };
  prompt.Choose = [err](const std::string&) { profilecmd::put(err, passkeyWords().chooseStepUp); };
  return cliprofile::Prover(p, path, prompt);
}

// One replaceable source for the whole process: assigning through the reference changes the prover
// that later callers get.
ProverSource& proverSource() {
  static ProverSource source = platformProver;
  return source;
}

// A token given by the user is handed out unchanged at each call; without one, every call asks
// SilentAccessToken anew, so the answer can differ over time.
std::function<std::string(const Context&)> windowSSO(const cliprofile::Profile& p,
                                                     const std::string& path, std::string token) {
  if (!token.empty()) return [token](const Context&) { return token; };
  // path is copied but p is held by reference, so the profile must outlive the returned function.
  return [&p, path](const Context& ctx) { return cliprofile::SilentAccessToken(p, ctx, path); };
}

// A leading @ always means a file, so a literal value can't begin with one.
Result<std::string> readArg(const std::string& value) {
  if (value.starts_with("@")) return ReadFile(value.substr(1));
  return value;
}

// Expects the command's name as the first word; an empty list makes at() throw. Bad usage and
// flags that don't parse return 1 with no JSON answer from here.
int runProfileCmd(const Words& words, std::FILE* out, std::FILE* err) {
  const std::string& cmd = words.at(0);
  // Index of the first word given to the flag parser: 1 for a bare command, 2 after a join's link
  // or after "profile init".
  size_t from = 1;
  std::string link;
  if (cmd == "join") {
    // The link has to come before the flags: a dash in its place is taken as a missing link.
    if (words.size() < 2 || words[1].starts_with("-")) {
      profilecmd::put(err,
                      "usage: korvel join <invite link> [--profile FILE] [--name ...] "
                      "[--device-name ...]\n");
      return 1;
    }
    link = profilecmd::linkAsTyped(words[1]);
    from = 2;
  } else if (cmd == "profile") {
    if (words.size() < 2 || words[1] != "init") {
      profilecmd::put(err,
                      "usage: korvel profile init --api URL --aud ctl_… --org org_… [--profile "
                      "FILE]\n");
      return 1;
    }
    from = 2;
  }
  auto fs = newFlagSet("korvel " + cmd, err);
  profilecmd::Flags f;
  f.declare(*fs);
  if (!fs->ParseFlagsOnly(Words(words.begin() + static_cast<std::ptrdiff_t>(from), words.end())))
    return 1;
  bool signupLike = cmd == "signup" || cmd == "join";
  // Refused before any profile is looked up or made. The message depends on the command, and the
  // clash with --registration is told first.
  if (fs->IsSet("passkey-file")) {
    if (signupLike && fs->IsSet("registration"))
      return failAnswer(out, "--passkey-file or --registration, not both");
    if (signupLike)
      return failAnswer(
          out,
          "--passkey-file is TEST ONLY (a lab build): this korvel registers only the platform "
          "passkey");
    return failAnswer(out,
                      "--passkey-file is for signup and join (other commands take it for their "
                      "step-ups)");
  }
  std::string path = f.profile;
  if (path.empty()) {
    if (cmd == "profile") {
      // A failed default leaves path empty, and Init is then called with that.
      if (Result<std::string> def = cliprofile::DefaultPath(f.org)) path = *def;
    } else if (cmd == "login") {
      // The empty org asks for any sign-in on this computer; with none found, path stays empty and
      // runLogin goes on with it.
      path = profileOr("", {}, err);
    } else if (cmd == "signup") {
      return failAnswer(
          out, "signup needs --profile: the file korvel profile init made for the new org");
    }
  }
  // A join with --register and --new-org gets past this, but joinProfile then turns down
  // --new-org.
  if (f.reg && !(signupLike && !f.new_org.empty()))
    return failAnswer(out, "--register belongs to a self-serve signup (--new-org)");
  if (cmd == "nonce") {
    adminclient::Response r;
    r.ok = true;
    // Needs no profile and contacts nobody here: the nonce is made on the spot for a later
    // --nonce.
    r.result = json::RawJson{"{\"nonce\":" + json::Marshal(adminclient::NewNonce()) + "}"};
    emitJSON(out, r);
    return 0;
  }
  // pathGiven is taken from f.profile, not from path, which may hold the default by now.
  if (cmd == "profile") return profilecmd::runInit(f, !f.profile.empty(), path, out);
  if (cmd == "login") return profilecmd::runLogin(f, path, out, err);
  if (cmd == "signup") return profilecmd::runSignup(f, path, out, err, "");
  bool tunnels = joinTunnels(f.no_tech);
  // Ctrl-C (or a terminate, a hang-up) stops the join and takes away what
  // it made before it ends the client.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Declared after ctx, so its watcher is joined before the context goes. It is in place before
  // joinProfile, so that a Ctrl-C from then on can't end the client between making a key and
  // taking it away.
  EndSignalsHeld held(cancel);
  bool made = false;
  // made stays false when this fails, so there is nothing for this function to remove.
  if (Status st = profilecmd::joinProfile(path, link, f, tunnels, err, &made); !st) {
    int code = failAnswer(out, st.error().text());
    // Comes after the answer is written, since it doesn't return if a signal was kept and its
    // default action ends the process.
    held.EndByIt();
    return code;
  }
  // Starts at the value that allows removal, because runSignup can return before anything was sent
  // without touching end.
  profilecmd::SignupEnd end = profilecmd::SignupEnd::kNotJoined;
  int code = profilecmd::runSignup(f, path, out, err, link, ctx, &end);
  // Both conditions matter: a profile that was there before the join is never removed, and neither
  // is one whose key control may already know. A failed removal is told but doesn't change the
  // exit code.
  if (made && end == profilecmd::SignupEnd::kNotJoined) {
    if (Status gone = cliprofile::RemoveProfile(path); !gone)
      profilecmd::put(err, fmt::format("korvel: this join's profile {} and its key stay: {}\n",
                                       path, gone.error().text()));
  }
  if (made && end == profilecmd::SignupEnd::kKept)
    profilecmd::put(err, fmt::format("korvel: kept {}, its key and the new passkey, since control "
                                     "may hold this sign-up: korvel login --profile {} tells, "
                                     "else run the same korvel join again\n",
                                     path, path));
  // Last, so that the clean-up and notes above are done before the process can end. After a join
  // that went through, a kept signal is dropped and the ordinary exit code stands.
  if (end != profilecmd::SignupEnd::kJoined) held.EndByIt();
  return code;
}

}  // namespace korvel::cli
