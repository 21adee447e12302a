/*
 * Runs one sign-in through a Flow and turns what comes back into a list of passed and failed
 * items. Check drives the order: discovery, browser sign-in, ID token, access token, groups,
 * refresh. It stops early where the next step would have nothing to work on, and otherwise goes on
 * after a failure so that one run shows several problems. claims decodes each token, and
 * accessProblem and clockProblem judge the first access token and the refreshed one by the same
 * rules.
 */
#include "signin/check.h"

#include <cmath>

#include "base/encoding.h"
#include "base/gcc_warnings.h"
#include "base/gotext.h"
#include "base/json.h"
#include "fmt/format.h"

namespace korvel::signin {
namespace check_cc {

// A claim that is missing, or isn't a text, reads as empty. A numeric ver of 2.0 therefore shows
// up as version "" in the messages.
std::string Text(const boost::json::object& c, std::string_view key) {
  const boost::json::value* v = c.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string Quote(std::string_view s) { return Quoted(s); }

// The audience holds the client id: a text equal to it, or a list holding one.
bool AudienceHolds(const boost::json::object& c, std::string_view client_id) {
  const boost::json::value* aud = c.if_contains("aud");
  if (!aud) return false;
  // The whole text must be equal; a client id inside a longer audience doesn't count.
  if (aud->is_string()) return aud->as_string() == client_id;
  if (aud->is_array())
    for (const auto& e : aud->as_array())
      if (e.is_string() && e.as_string() == client_id) return true;
  return false;
}

// The audience as it stands: a text, or a list in brackets.
std::string AudienceText(const boost::json::object& c) {
  // Used for messages only. ["00000003","x"] reads [00000003 x], and entries that aren't texts
  // appear as JSON.
  const boost::json::value* aud = c.if_contains("aud");
  if (!aud) return "";
  if (aud->is_string()) return std::string(aud->as_string());
  if (aud->is_array()) {
    std::vector<std::string> items;
    for (const auto& e : aud->as_array())
      items.push_back(e.is_string() ? std::string(e.as_string()) : json::Marshal(e));
    return FormatList(items);
  }
  return json::Marshal(*aud);
}

CheckItem Item(std::string name, bool ok, std::string detail) {
  return CheckItem{std::move(name), ok, std::move(detail)};
}

KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
std::string Entrav2Form() { return std::string(kEntraAuthority) + "/<tenant id>/v2.0"; }
KORVEL_GCC_IGNORE_END

CheckItem Groups(std::string name, const boost::json::object& c, std::string_view group) {
  // Tested before the groups claim itself: a token that names a groups source fails even if it
  // also has a groups list, and even when no particular group is asked for.
  const boost::json::value* names = c.if_contains("_claim_names");
  if (names && names->is_object() && names->as_object().contains("groups"))
    return Item(std::move(name), false,
                "group overage: the token names a groups source instead of groups; emit only "
                "groups assigned to the application");
  const boost::json::value* groups = c.if_contains("groups");
  if (groups && groups->is_array()) {
    // Only text entries are counted, so the number shown can be smaller than the list.
    int count = 0;
    bool has = false;
    for (const auto& e : groups->as_array()) {
      if (!e.is_string()) continue;
      ++count;
      has = has || e.as_string() == group;
    }
    // With no group asked for, a list is enough: an empty one passes as "0 groups".
    if (!group.empty() && !has)
      return Item(std::move(name), false,
                  fmt::format("{} groups, without {}: assign that group to the app and put this "
                              "person in it",
                              count, Quote(group)));
    return Item(std::move(name), true,
                fmt::format("{} groups{}", count,
                            group.empty() ? std::string() : ", including " + std::string(group)));
  }
  // Also reached when groups is there but isn't a list, for example a single text.
  return Item(std::move(name), false,
              "no groups claim: Token configuration, Add groups claim, Groups assigned to the "
              "application, ID and Access, Group ID");
}

}  // namespace check_cc

std::string FormatSkew(std::chrono::seconds d) { return FormatDuration(d); }

// Only the middle part is decoded. The header and the signature just have to be there to make up
// three parts.
Result<boost::json::object> claims(std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t dot = token.find('.', at);
    // For the last part dot is npos; npos - at is still longer than what remains, so substr takes
    // the rest. "a.b" gives two parts and "a.b.c.d" four, and both are refused below.
    parts.push_back(token.substr(at, dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 3) return Fail("not a JWT");
  // JWT parts are base64url without padding, so any "=" at the end is dropped before decoding.
  std::string_view mid = parts[1];
  while (mid.ends_with('=')) mid.remove_suffix(1);
  std::optional<Bytes> raw = B64UrlDecode(mid);
  if (!raw) return Fail("its payload isn't base64url: illegal base64 data");
  Result<boost::json::value> v = json::Parse(AsText(*raw));
  if (!v) return Fail("its payload isn't JSON: " + v.error().text());
  // Valid JSON such as [1] is refused too, as the callers look claims up by name.
  if (!v->is_object()) return Fail("its payload isn't JSON: not an object");
  return std::move(v->as_object());
}

// The first problem found is the one reported, so the order of the tests decides the advice given.
std::string accessProblem(const boost::json::object& c, std::string_view issuer,
                          std::string_view client_id, std::string_view scope) {
  const std::string iss = check_cc::Text(c, "iss");
  const std::string ver = check_cc::Text(c, "ver");
  // Must come before the issuer and audience tests. A v1 token has another issuer as well, and
  // would otherwise be explained as a token from another tenant.
  if (iss.starts_with(kEntraV1IssuerPrefix) || ver == "1.0")
    return fmt::format(
        "a v1 access token (issuer {}, version {}): set the app manifest's "
        "requestedAccessTokenVersion to 2",
        check_cc::Quote(iss), check_cc::Quote(ver));
  // An exact comparison: a trailing slash alone makes two issuers different.
  if (iss != issuer)
    return fmt::format(
        "its issuer is {}, not {}: a token from another tenant (sign in to the tenant the issuer "
        "names)",
        check_cc::Quote(iss), check_cc::Quote(issuer));
  const bool holds = check_cc::AudienceHolds(c, client_id);
  const std::string aud = check_cc::Text(c, "aud");
  if (aud.starts_with("api://") && !holds)
    return fmt::format(
        "its audience is {}, not the client id {}: a v1 audience; set requestedAccessTokenVersion "
        "to 2",
        check_cc::Quote(aud), check_cc::Quote(client_id));
  if (holds) {
    // Issuer and audience are right by now, so only the version is left. A token without ver fails
    // here as version "".
    if (ver == "2.0") return "";
    return fmt::format(
        "version {}, not 2.0: set the app manifest's requestedAccessTokenVersion to 2",
        check_cc::Quote(ver));
  }
  return fmt::format(
      "its audience is {}, not the client id {}: not Korvel's API (the scope {} must be "
      "api://<client id>/.default)",
      check_cc::AudienceText(c), check_cc::Quote(client_id), check_cc::Quote(scope));
}

std::pair<std::string, std::chrono::seconds> clockProblem(const boost::json::object& c, Time now) {
  const boost::json::value* iat = c.if_contains("iat");
  // A text such as "1" counts as missing. The skew is then a zero that means nothing; callers look
  // at the problem first.
  if (!iat || !iat->is_number()) return {"the access token has no iat", std::chrono::seconds(0)};
  const double at = iat->to_number<double>();
  const double nowS = std::chrono::duration<double>(now.time_since_epoch()).count();
  // Positive when the token was issued later than now by this machine's clock, negative when
  // earlier. Rounding comes before the limits: 300.4 seconds becomes 300 and passes, 300.5 becomes
  // 301 and doesn't.
  const auto skew = std::chrono::seconds(int64_t(std::llround(at - nowS)));
  // Both ends are included: -600 and 300 pass, -601 and 301 fail.
  if (skew >= std::chrono::seconds(-600) && skew <= std::chrono::seconds(300)) return {"", skew};
  return {fmt::format("the access token's iat is {} from this machine's clock: fix the clock "
                      "(control allows 5 min, plus Entra's backdating)",
                      FormatSkew(skew)),
          skew};
}

CheckReport Check(const Context& ctx, const Flow& flow, std::string_view group,
                  std::string_view nonce, Time now) {
  using check_cc::Item;
  CheckReport rep{true, flow.sso.issuer, {}};
  // Every item has to go through here, since this is what keeps rep.ok false once one item has
  // failed.
  auto add = [&](CheckItem it) {
    if (!it.ok) rep.ok = false;
    rep.checks.push_back(std::move(it));
  };
  const std::string& issuer = flow.sso.issuer;
  const std::string& client = flow.sso.client_id;
  const std::string& scope = flow.sso.api_scope;

  // Discovery goes first so that a wrong issuer is reported before any browser opens.
  if (Result<Endpoints> ep = flow.discover(ctx); !ep) {
    add(Item("discovery", false,
             ep.error().text() + " (the issuer must be exact: " + check_cc::Entrav2Form() +
                 ", no trailing slash)"));
    return rep;
  }
  add(Item("discovery", true, "the discovery document names this issuer"));

  Result<Tokens> tokens = flow.SignIn(ctx, nonce);
  if (!tokens) {
    add(Item("sign-in", false, tokens.error().text()));
    return rep;
  }
  add(Item("sign-in", true, "the browser sign-in returned tokens"));

  // An ID token that can't be decoded ends the run, because the groups step below reads it. One
  // with wrong claims only adds a failed item.
  Result<boost::json::object> id = claims(tokens->id_token);
  if (!id) {
    add(Item("id-token", false, id.error().text()));
    return rep;
  }
  // One item for the whole token, with the first mismatch found: issuer, then audience, then
  // nonce.
  if (const std::string iss = check_cc::Text(*id, "iss"); iss != issuer) {
    add(Item(
        "id-token", false,
        fmt::format("its issuer is {}, not {}", check_cc::Quote(iss), check_cc::Quote(issuer))));
  } else if (!check_cc::AudienceHolds(*id, client)) {
    add(Item("id-token", false,
             fmt::format("its audience is {}, not the client id {}", check_cc::AudienceText(*id),
                         check_cc::Quote(client))));
  } else if (check_cc::Text(*id, "nonce") != nonce) {
    add(Item("id-token", false, "it carries another nonce than the request's"));
  } else {
    add(Item("id-token", true, "issuer, audience (the client id) and nonce match"));
  }

  Result<boost::json::object> access = claims(tokens->access_token);
  // No return here: the groups of the ID token and the refresh can still be tested without this
  // token.
  if (!access) {
    add(Item("access-token", false,
             fmt::format("{} (the scope {} must be Korvel's own API: Expose an API, api://<client "
                         "id>)",
                         access.error().text(), check_cc::Quote(scope))));
  } else {
    const std::string problem = accessProblem(*access, issuer, client, scope);
    add(problem.empty()
            ? Item("access-token", true,
                   "a v2 access token for Korvel's API (issuer, audience and version match)")
            : Item("access-token", false, problem));
    // The clock is judged even when accessProblem found something, as the two have separate
    // remedies.
    auto [clock, skew] = clockProblem(*access, now);
    add(clock.empty() ? Item("clock", true,
                             fmt::format("the access token's iat is {} from this machine's clock",
                                         FormatSkew(skew)))
                      : Item("clock", false, clock));
    // For information only; this item passes with or without the claim.
    add(Item("auth-time", true,
             access->contains("auth_time")
                 ? "auth_time present"
                 : "no auth_time (normal for Entra): leave oidc_max_auth_age unset"));
  }

  add(check_cc::Groups("groups-id", *id, group));
  // access holds an object only if it was decoded, so the test guards the dereference.
  if (access) add(check_cc::Groups("groups-access", *access, group));

  if (tokens->refresh_token.empty()) {
    add(Item("refresh", false, "no refresh token: the app needs the offline_access permission"));
    return rep;
  }
  // A name declared in an else-if condition stays in scope for the branches after it, which lets
  // the later tests use the claims decoded in an earlier one. Each test relies on those before it
  // having passed, so their order matters.
  Result<Tokens> fresh = flow.Refresh(ctx, tokens->refresh_token);
  if (!fresh) {
    add(Item("refresh", false, fresh.error().text()));
  } else if (fresh->access_token.empty()) {
    add(Item("refresh", false,
             fmt::format("the refresh returned no access token for {}", check_cc::Quote(scope))));
  } else if (Result<boost::json::object> rc = claims(fresh->access_token); !rc) {
    add(Item("refresh", false, "the refreshed access token: " + rc.error().text()));
  } else if (std::string p = accessProblem(*rc, issuer, client, scope); !p.empty()) {
    add(Item("refresh", false, "the refreshed access token: " + p));
  } else if (std::string cp = clockProblem(*rc, now).first; !cp.empty()) {
    add(Item("refresh", false, "the refreshed access token: " + cp));
  } else {
    add(Item("refresh", true,
             fmt::format("a refresh returns a new access token for Korvel's API ({}), as each "
                         "step-up needs",
                         check_cc::Quote(scope))));
  }
  return rep;
}

}  // namespace korvel::signin
