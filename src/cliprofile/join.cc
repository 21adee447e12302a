/*
 * Turns an invite link into a usable profile file and into the extra members and challenge of a
 * version-2 join. joinV2 fills a JoinChallengeInput and lends it to joinProof, which talks to a
 * JoinProver in two steps and leaves machine_kid set on success or empty on failure. The challenge
 * that joinV2 returns is computed after that, so it agrees with the outcome of the proof.
 * JoinProfile and JoinDefault handle the file side and don't use the agent. The token and text
 * readers at the end turn bad input into empty values, not errors.
 */
#include "cliprofile/join.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/agent_line_kind.h"
#include "base/sha256.h"
#include "cliprofile/init.h"
#include "cliprofile/location.h"
#include "protocol/codes.h"

namespace korvel::cliprofile {
namespace join_impl {

constexpr std::string_view kSchema = "korvel.tech.v1";

// Kept apart from kErrNoAgent so that a timeout is reported as "error" with this text and not as
// "no_agent".
const Error kErrNoProofInTime = NewError("the Korvel service gave no join proof in time");

// The last well-formed result line of the agent's output.
void TakeLine(std::string_view line, std::optional<joinProofResult>& last) {
  // A fresh record for this line, so members left out of it can't keep values from an earlier
  // line.
  joinProofResult r;
  if (!json::Unmarshal(line, &r)) return;
  // Lines of any other kind, ones a later agent adds included, are passed over.
  if (r.schema != kSchema || ParseEnum<AgentLineKind>(r.kind) != AgentLineKind::kResult ||
      r.verb != "join-proof")
    return;
  // A later result replaces an earlier one even when the later one has ok set to false.
  last = std::move(r);
}

}  // namespace join_impl

// Returns a reference to one process-wide value that run reads at the time of the call, so a
// change lasts until someone sets it back.
std::chrono::milliseconds& agentTimeout() {
  static std::chrono::milliseconds t{60'000};
  return t;
}

std::string JoinPoP(std::string_view nonce_s, std::string_view device_kid) {
  // The length prefixes keep the borders between fields: "ab" with "c" and "a" with "bc" give
  // different bytes to sign.
  return LengthPrefixed("korvel/1/join-pop").Add(nonce_s).Add(device_kid).bytes();
}

// Runs the agent once and turns its last accepted result line into a proof or an error. Begin and
// Finish differ just in the words they pass here.
Result<protocol::JoinProof> AgentJoinProver::run(const Context& ctx,
                                                 const std::vector<std::string>& args) const {
  using namespace join_impl;
  std::vector<std::string> words = {"tech", "join-proof"};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back("--json");
  std::optional<joinProofResult> result;
  AgentRunEnd end = KORVEL_TRY(RunAgent(ctx, Exe, words, agentTimeout(), {},
                                        [&](std::string_view l) { TakeLine(l, result); }));
  // Checked before the result, so a line that came in before the limit doesn't count when the run
  // timed out.
  if (end.timed_out) return Fail(kErrNoProofInTime);
  if (end.error) return Fail(*end.error);
  // An agent that ran but printed no acceptable line is treated like one that isn't installed, and
  // joinProof then reports "no_agent".
  if (!result) return Fail(kErrNoAgent);
  // Both are needed: an answer with ok but no proof falls through to the errors below.
  if (result->ok && result->join_proof) return *result->join_proof;
  if (result->error && !result->error->message.empty())
    return Fail(oneLine(result->error->message));
  return Fail("no join proof");
}

Result<protocol::JoinProof> AgentJoinProver::Begin(const Context& ctx, const std::string& org,
                                                   const std::string& kid) {
  // Cleared first, so a failed Begin can't leave a yes from an earlier join for Finish to act on.
  // Inside this class the name means the member, not the free function homeSSO.
  homeSSO = false;
  protocol::JoinProof p = KORVEL_TRY(run(ctx, {"--org", org, "--kid", kid}));
  homeSSO = p.home_sso;
  return p;
}

// Relies on Begin having run on the same object, because homeSSO holds what the agent said there.
// Keys, signature and challenge travel as base64url text, since they are passed as command words.
Result<protocol::JoinProof> AgentJoinProver::Finish(
    const Context& ctx, const std::string& org, const protocol::PublicKey& device,
    const std::string& nonce_s, const std::string& pop, const std::string& nonce,
    std::span<const uint8_t> challenge, const std::vector<protocol::SSOProvider>& providers) {
  std::vector<std::string> args = {"--org",     org,        "--kid",       device.Kid(),
                                   "--alg",     device.Alg, "--pub",       B64UrlEncode(device.Raw),
                                   "--nonce-s", nonce_s,    "--pop",       pop,
                                   "--nonce",   nonce,      "--challenge", B64UrlEncode(challenge)};
  if (!providers.empty() && homeSSO) {
    args.push_back("--home-sso");
    args.push_back(B64UrlEncode(json::Marshal(providers)));
  }
  return run(ctx, args);
}

// Two rounds with the prover: the first yields the agent's key and nonce, the second its signature
// over this join. Failures come back inside the outcome, so the caller has no error path to
// handle.
JoinProofOutcome joinProof(const Context& ctx, const adminclient::Client& client,
                           const std::string& org, JoinProver& prover,
                           protocol::JoinChallengeInput& in,
                           const std::vector<protocol::SSOProvider>& providers) {
  auto failed = [&in](const Error& err) {
    // machine_kid is set before the second round, so a failure there must empty it again.
    // Otherwise joinV2 would hash a key id whose proof was refused.
    in.machine_kid.clear();
    JoinProofOutcome out;
    out.result.skipped = Is(err, kErrNoAgent) ? "no_agent" : "error";
    if (out.result.skipped == "error") out.result.reason = err.text();
    return out;
  };
  const protocol::PublicKey device = client.Key->Public();
  const std::string kid = device.Kid();
  Result<protocol::JoinProof> first = prover.Begin(ctx, org, kid);
  if (!first) return failed(first.error());
  Result<protocol::PublicKey> agent = first->PublicKey();
  if (!agent || first->nonce_s.empty())
    return failed(Error::New("the Korvel service's join proof is malformed"));
  Result<Bytes> pop = client.Key->Sign(AsBytes(JoinPoP(first->nonce_s, kid)));
  if (!pop)
    return failed(Error::New(
        fmt::format("this computer's Korvel key couldn't sign: {}", pop.error().text())));
  // Must come before the challenge is computed, because the agent is given a challenge that
  // already covers its own key id.
  in.machine_kid = agent->Kid();
  const Digest challenge = protocol::JoinChallenge(in);
  Result<protocol::JoinProof> second =
      prover.Finish(ctx, org, device, first->nonce_s, B64UrlEncode(*pop), in.nonce, challenge,
                    first->home_sso ? providers : std::vector<protocol::SSOProvider>{});
  if (!second) return failed(second.error());
  std::optional<Bytes> sig = B64UrlDecode(second->sig);
  // The second answer must name the key of the first one, and the signature is checked with that
  // first key. The signed statement binds the org, the device key and the join's nonce.
  if (!sig || second->kid != in.machine_kid ||
      !agent->VerifySig(
          AsBytes(protocol::JoinProofStatement(org, device.Alg, device.Raw, in.nonce)), *sig))
    return failed(Error::New("the Korvel service's join proof doesn't check out"));
  const std::string computer = second->computer.empty() ? first->computer : second->computer;
  // Claims that aren't a JSON object are dropped and stay empty, while the proof itself still
  // stands.
  json::RawJson claims;
  if (jsonObject(second->claims.text)) claims = second->claims;

  JoinProofOutcome out;
  out.tech = protocol::JoinTech{.kid = in.machine_kid,
                                .alg = agent->Alg,
                                .pub = first->pub,
                                .sig = second->sig,
                                .name = computer,
                                .claims = claims};
  out.result.kid = in.machine_kid;
  out.result.computer = computer;
  out.result.claims = !claims.text.empty();
  if (!claims.text.empty()) {
    // An object such as {"unavailable":"no TPM"} means the agent had no claims to give: the report
    // says claims false with that text, yet out.tech still carries the object as it came.
    Result<boost::json::value> v = json::Parse(claims.text);
    if (v && v->is_object())
      if (const boost::json::value* u = v->as_object().if_contains("unavailable");
          u && u->is_string() && !u->as_string().empty()) {
        out.result.claims = false;
        out.result.unavailable = oneLine(std::string_view(u->as_string()));
      }
  }
  return out;
}

// Gives one provider when the link, the sign-in and the token name the same issuer, and the link
// and the sign-in the same client. A mismatch or a missing part gives an empty list.
std::vector<protocol::SSOProvider> homeSSO(const protocol::InviteLink& link,
                                           const std::optional<signin::SSO>& sso,
                                           std::string_view id_token) {
  if (link.Issuer.empty() || link.ClientID.empty()) return {};
  if (id_token.empty() || !sso) return {};
  if (tokenIssuer(id_token) != link.Issuer || sso->issuer != link.Issuer ||
      sso->client_id != link.ClientID)
    return {};
  std::string scope =
      sso->api_scope.empty() ? "api://" + link.ClientID + "/.default" : sso->api_scope;
  return {protocol::SSOProvider{link.Issuer, link.ClientID, std::move(scope)}};
}

Result<JoinV2> joinV2(const Context& ctx, const adminclient::Client& client,
                      const protocol::InviteLink& link, const std::optional<signin::SSO>& sso,
                      JoinProver* prover, std::string_view nonce, std::string_view id_token) {
  Digest code = KORVEL_TRY(protocol::HashCode(link.Code));
  protocol::JoinChallengeInput in;
  in.nonce = std::string(nonce);
  in.invite_code_hash = Bytes(code.begin(), code.end());
  in.org = NamedOrg(link.Org);
  in.controller = link.Controller;
  // The same JoinShown value goes into the challenge and, as JSON, into extra below, so what is
  // sent and what is hashed can't differ.
  in.shown = protocol::JoinShown{TextOrEmpty(link.Role), link.Name, link.Approve};
  in.console_kid = client.Key->Public().Kid();
  if (!id_token.empty()) in.sso_lock = ssoLock(id_token);
  JoinV2 out;
  // The text is raw JSON, so the member is the number 2 and not a string.
  out.extra["v"] = json::RawJson{"2"};
  out.extra["shown"] = json::RawJson{json::Marshal(in.shown)};
  // Stands when prover is null; otherwise the result of joinProof replaces it.
  out.tech.skipped = "not_asked";
  if (prover) {
    JoinProofOutcome proof =
        joinProof(ctx, client, link.Org, *prover, in, homeSSO(link, sso, id_token));
    if (proof.tech) out.extra["tech"] = json::RawJson{json::Marshal(*proof.tech)};
    out.tech = std::move(proof.result);
  }
  // Has to follow joinProof, which may have changed in.machine_kid.
  out.challenge = protocol::JoinChallenge(in);
  return out;
}

// The link, the path and the person's consent are checked before the profile file is touched.
Result<JoinProfileResult> JoinProfile(const std::string& path, std::string_view text,
                                      const std::string& key_kind, const ConfirmFn& confirm) {
  protocol::InviteLink link = KORVEL_TRY(protocol::ParseInviteLink(text));
  if (path.empty())
    return Fail("--profile is required: the file this computer keeps your Korvel sign-in in");
  // A missing confirm function counts as a refusal.
  if (!confirm || !confirm(link))
    return Fail(
        "not joined: check the link with whoever invited you, then run again (--yes to skip this "
        "question)");
  const JoinProfileResult joined{link.Code, !link.Issuer.empty()};
  InitOptions o{.API = link.API,
                .Aud = link.Controller,
                .Org = link.Org,
                .Key = key_kind,
                .SSOIssuer = link.Issuer,
                .SSOClientID = link.ClientID,
                .FromJoin = true};
  Result<Profile> p = Load(path);
  if (!p) {
    std::error_code ec;
    // Load fails both for a missing file and for one it can't read. A new profile is made just
    // when the path is known to be absent; if the check itself fails, ec is set and nothing is
    // written.
    if (!std::filesystem::exists(path, ec) && !ec) {
      KORVEL_TRY(Init(path, o));
      JoinProfileResult made = joined;
      made.made = true;
      return made;
    }
    return Fail(fmt::format("{} exists and isn't a profile ({}): pick a new --profile file", path,
                            p.error().text()));
  }
  if (!sameController(*p, o))
    return Fail(fmt::format(
        "{} is already a profile for another control or org: pick a new --profile file", path));
  // A session or a passkey id marks a profile whose sign-up is done, and a join must not fill it
  // again.
  if (!p->session.empty() || !p->PasskeyID.empty())
    return Fail(fmt::format(
        "{} is already signed up: sign in with korvel login, or pick a new --profile file for "
        "another seat",
        path));
  return joined;
}

// Tries the default file for the link's org first. If that ends in an ExistingError, the join
// moves once to the file the error names.
Result<JoinDefaultResult> JoinDefault(std::string_view text, const std::string& key_kind,
                                      const ConfirmFn& confirm) {
  protocol::InviteLink link = KORVEL_TRY(protocol::ParseInviteLink(text));
  std::string path = KORVEL_TRY(DefaultPath(link.Org));
  bool asked = false;
  Result<JoinProfileResult> first =
      JoinProfile(path, text, key_kind, [&](const protocol::InviteLink& l) {
        asked = true;
        return confirm ? confirm(l) : false;
      });
  if (!first && asked)
    if (const ExistingError* seat = As<ExistingError>(first.error())) {
      const std::string other = seat->Path;
      // The person has already agreed to this same link, so the second pass answers yes by itself.
      JoinProfileResult again = KORVEL_TRY(
          JoinProfile(other, text, key_kind, [](const protocol::InviteLink&) { return true; }));
      return JoinDefaultResult{other, again};
    }
  if (!first) return Fail(first.error());
  return JoinDefaultResult{path, *first};
}

namespace join_impl {

std::optional<boost::json::object> Payload(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  // Exactly two dots are accepted. For "a.b.c" the dots are at 1 and 3, so the middle part starts
  // at 2 and is 3 - 1 - 1 = 1 byte long.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view mid = token.substr(a + 1, b - a - 1);
  while (!mid.empty() && mid.back() == '=') mid.remove_suffix(1);
  std::optional<Bytes> raw = B64UrlDecode(mid);
  if (!raw) return std::nullopt;
  Result<boost::json::value> v = json::Parse(AsText(*raw));
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// A missing member and one that isn't a string look the same to the caller: both give "".
std::string Member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace join_impl

std::string tokenIssuer(std::string_view token) {
  std::optional<boost::json::object> o = join_impl::Payload(token);
  return o ? join_impl::Member(*o, "iss") : "";
}

protocol::HomeIdentity tokenIdentity(std::string_view token) {
  std::optional<boost::json::object> o = join_impl::Payload(token);
  if (!o) return {};
  return {join_impl::Member(*o, "iss"), join_impl::Member(*o, "sub")};
}

Bytes ssoLock(std::string_view token) {
  std::optional<boost::json::object> o = join_impl::Payload(token);
  if (!o) return {};
  // Claims absent from a readable payload enter the hash as empty strings; an unreadable payload
  // gives no lock at all.
  Digest d = protocol::SSOLockHash(join_impl::Member(*o, "iss"), join_impl::Member(*o, "tid"),
                                   join_impl::Member(*o, "preferred_username"));
  return Bytes(d.begin(), d.end());
}

bool jsonObject(std::string_view raw) {
  if (raw.empty()) return false;
  Result<boost::json::value> v = json::Parse(raw);
  return v && v->is_object();
}

std::string oneLine(std::string_view text) {
  std::string s(text);
  // Blanks replace control characters one for one, so the length stays the same until the cut
  // below.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (s.size() > 200) {
    s.resize(200);
    // Drop a multi-byte character cut in two.
    size_t i = s.size();
    // Counts the continuation bytes at the end, to compare with what the lead byte before them
    // calls for. After 199 letters and the first byte of a two-byte character, back is 0 and need
    // is 2, so that byte goes and 199 remain.
    size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
    if (i > 0 && static_cast<unsigned char>(s[i - 1]) >= 0xC0) {
      unsigned char lead = static_cast<unsigned char>(s[i - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (back + 1 < need) s.resize(i - 1);
    }
  }
  // Trimming comes after the cut, so the result can be shorter than 200 bytes even for long text.
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace korvel::cliprofile
