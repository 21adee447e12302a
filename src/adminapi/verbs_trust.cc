/*
 * Builds the admin API rows for an org's CAs and trust documents, and reads another controller's
 * signed discovery document. trustVerbs pairs each row with a function that calls into core and
 * turns the result into a RunAnswer; row puts the org argument first and wraps the call in
 * withOrg. Rename, rotate, retire and handoff answer through pending, and trust finish later
 * completes them by approval id. The handoff runs discover first, which fetches the document and
 * checks its signature against the keys it lists.
 */
#include "adminapi/verbs_trust.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/fleet/ca.h"
#include "core/org/orgs.h"
#include "core/org/trust.h"
#include "core/service/errors.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "protocol/zone_domain.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::PendingAnchor);
KORVEL_JSON_LOCAL(std::vector<korvel::core::CAInfo>);

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;
using adminclient::Str;

namespace verbs_trust {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// How long one discovery read may take, redirects included.
constexpr std::chrono::seconds kDiscoveryTimeout{30};
// Counts redirects followed, not requests sent: a full chain costs 11 requests.
constexpr int kMaxRedirects = 10;
// 365 days of 24 hours, not a calendar year: from 12 October 2027 it ends on 11 October 2028,
// because a 29 February lies between.
constexpr std::chrono::hours kKeyLife{365 * 24};

// Gives a failed fetch the not found kind, so callers can classify it without knowing the HTTP
// client's errors.
Error transport(const Error& cause) {
  return Error::Wrap(core::kErrNotFound, fmt::format("discovery: {}", cause.text()));
}

// scheme://host[:port] of an absolute URL, or empty.
std::string origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

// Where a Location header sends a request made to from.
std::string resolve(std::string_view from, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://"))
    return std::string(location);
  if (location.starts_with("//"))
    return std::string(from.substr(0, from.find("//"))) + std::string(location);
  if (location.starts_with("/")) return origin(from) + std::string(location);
  // Query and fragment go first, so a slash inside them isn't taken for the end of the path.
  std::string base(from.substr(0, from.find_first_of("?#")));
  size_t slash = base.rfind('/');
  if (slash != std::string::npos && slash >= origin(from).size()) base.resize(slash);
  return base + "/" + std::string(location);
}

bool redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The discovery answer's body, at most kDiscoveryLimit bytes of it.
Result<std::string> fetch(const Context& ctx, std::string url) {
  net::HttpClient client({.timeout = std::chrono::milliseconds(0)});
  // Made once outside the loop, so all hops share one deadline; made per hop, 11 requests could
  // take 330 seconds.
  Context bounded = ctx.WithTimeout(kDiscoveryTimeout);
  for (int hops = 0;; ++hops) {
    Result<net::Response> r =
        client.Do(bounded, {.method = "GET", .path = url, .read_at_most = kDiscoveryLimit});
    if (!r) return Fail(transport(r.error()));
    std::string location = r->headers.Get("Location");
    // A redirect status without a Location has nowhere to go, so its body is taken as the answer.
    if (!redirect(r->status) || location.empty()) return std::move(r->body);
    if (hops == kMaxRedirects) return Fail(transport(Error::New("stopped after 10 redirects")));
    url = resolve(url, location);
  }
}

// The described member names are the JSON field names, so renaming one changes what is parsed.
struct Listed {
  std::string id;
  std::vector<protocol::TrustKey> keys;
};
BOOST_DESCRIBE_STRUCT(Listed, (), (id, keys))
struct Discovery {
  Listed controller;
};
BOOST_DESCRIBE_STRUCT(Discovery, (), (controller))

Verb row(std::string noun, std::string verb, VerbRole role, bool write, bool dry, std::string help,
         std::vector<Arg> more, OrgRunFn run) {
  std::vector<Arg> args{orgArg};
  for (Arg& m : more) args.push_back(std::move(m));
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .write = write,
         .dry_run = dry,
         .role = std::move(role)};
  v.Run = withOrg(std::move(run));
  return v;
}

// The stored envelope is JSON in bytes; it is parsed here so that it nests in the answer as an
// object instead of a quoted string.
RunAnswer trustShow(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  // A text not of the org form keeps the store's refusal of it.
  Result<core::CurrentTrust> cur = core::CurrentTrustOf(s.core(), ctx, org);
  if (!cur) return {.err = Fail(cur.error())};
  Result<boost::json::value> env = json::Parse(AsText(cur->envelope));
  if (!env) return {.err = Fail(env.error())};
  return {.answer = boost::json::object{{"doc", toJSON(cur->doc)}, {"envelope", std::move(*env)}},
          .err = Ok()};
}

}  // namespace verbs_trust

// The keys have to be read from a body not yet verified, since only the body says which keys to
// try. Nothing from it is returned until one of them has verified the envelope.
Result<protocol::TrustController> discover(Server& s, const Context& ctx, std::string_view url) {
  using namespace verbs_trust;
  std::string_view base = url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string body = KORVEL_TRY(fetch(ctx, std::string(base) + "/.well-known/korvel"));
  protocol::Envelope env = KORVEL_TRY(protocol::ParseEnvelope(body, kDiscoveryLimit));
  Bytes inner = KORVEL_TRY(env.Body());
  Discovery d;
  KORVEL_TRY(json::Unmarshal(AsText(inner), &d));
  bool signed_ = false;
  std::optional<std::string> broken;  // the first listed key that isn't a key
  for (const protocol::TrustKey& k : d.controller.keys) {
    Result<protocol::PublicKey> pub = k.PublicKey();
    if (!pub) {
      if (!broken) broken = fmt::format("{}: {}", k.kid, pub.error().text());
      // Goes on, so a broken key doesn't hide a good signature by a later one.
      continue;
    }
    // The purpose is compared too, so an envelope the same key sealed as "trust" doesn't count. A
    // match doesn't end the loop, because later keys must still be checked.
    if (env.p == "disc" && env.Verify(*pub)) signed_ = true;
  }
  // Comes first, so a document that is both unsigned and lists a broken key is reported as
  // unsigned.
  if (!signed_) return Fail(core::Refusef("the target's discovery isn't signed by a key it lists"));
  if (broken)
    return Fail(core::Refusef("the target's discovery lists a key that isn't valid ({})", *broken));
  // Worked out once, so all keys share one expiry, and from core's clock, which tests can set.
  std::string until = FormatRFC3339(core::Clock(s.core()) + kKeyLife);
  protocol::TrustController out{.id = d.controller.id, .urls = {std::string(url)}};
  for (protocol::TrustKey k : d.controller.keys) {
    k.not_after = until;
    out.keys.push_back(std::move(k));
  }
  return out;
}

// The two bools in each row are write, then dry_run; ca flip is the only row that sets both.
std::vector<Verb> trustVerbs() {
  using namespace verbs_trust;
  std::vector<Verb> out;
  out.push_back(
      row("ca", "show", VerbRole::kViewer, false, false, "the org's CAs", {},
          [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) -> RunAnswer {
            Result<core::OrgInfo> info = core::ShowOrg(s.core(), ctx, org);
            if (!info) return {.err = Fail(info.error())};
            return {.answer = toJSON(info->cas), .err = Ok()};
          }));
  out.push_back(
      row("org", "rename", VerbRole::kOwner, true, false,
          "change the org's display name: a new trust doc epoch, pending the Owner's "
          "approval",
          {{.name = "display_name",
            .type = "string",
            .required = true,
            .help = "the new display name: one script, at most 64 characters; it may not "
                    "claim " +
                    std::string(protocol::kOrgZoneDomain) + ", this instance's org-zone domain"}},
          [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
            return pending(core::RenameOrg(s.core(), ctx, org, Str(a, "display_name"), Actor(p)));
          }));
  out.push_back(row(
      "ca", "rotate", VerbRole::kOwner, true, false,
      "stage a new CA and request the Owner's trust doc anchoring it (dual trust, G5)", {},
      [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) -> RunAnswer {
        // Passes no IPv4 prefix; rotateCA takes one when the rotation is also to stage a range.
        return pending(core::rotateCA(s.core(), ctx, org, Actor(p), std::nullopt));
      }));
  out.push_back(row("ca", "flip", VerbRole::kAdmin, true, true,
                    "make the staged (anchored) CA active and the old one retiring", {},
                    [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org)
                        -> RunAnswer { return ok(core::FlipCA(s.core(), ctx, org, Actor(p))); }));
  out.push_back(row(
      "ca", "retire", VerbRole::kOwner, true, false,
      "retire the old CA once no live cert remains; requests the Owner's trust doc without it", {},
      [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) -> RunAnswer {
        return pending(core::RetireCA(s.core(), ctx, org, Actor(p)));
      }));
  out.push_back(row("trust", "show", VerbRole::kViewer, false, false, "the org's current trust doc",
                    {}, trustShow));
  out.push_back(row(
      "trust", "handoff", VerbRole::kOwner, true, false,
      "request the Owner's trust doc naming another controller (from its discovery URL)",
      {{.name = "to", .type = "string", .required = true, .help = "the target controller's URL"}},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) -> RunAnswer {
        // Runs before Handoff, so a target that can't be read or verified leaves no approval
        // behind.
        Result<protocol::TrustController> target = discover(s, ctx, Str(a, "to"));
        if (!target) return {.err = Fail(target.error())};
        return pending(core::Handoff(s.core(), ctx, org, Actor(p), *target));
      }));
  out.push_back(row(
      "trust", "finish", VerbRole::kOwner, true, false,
      "sign an approved trust doc and make it current",
      {{.name = "approval", .type = "string", .required = true, .help = "the approval id"}},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) -> RunAnswer {
        Result<int64_t> epoch =
            core::FinishTrustDoc(s.core(), ctx, org, Str(a, "approval"), Actor(p));
        if (!epoch) return {.err = Fail(epoch.error())};
        return {.answer = boost::json::object{{"epoch", *epoch}}, .err = Ok()};
      }));
  out.push_back(row(
      "trust", "import", VerbRole::kOwner, true, false,
      "record a trust doc signed for this org elsewhere (a handoff or rollback)",
      {{.name = "envelope", .type = "json", .required = true, .help = "the trust doc envelope"}},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) -> RunAnswer {
        // A missing argument becomes empty text, left to InsertForeignTrustDoc to judge; the text
        // is passed on as bytes without being parsed here.
        auto it = a.find("envelope");
        std::string text = it == a.end() ? "" : it->second.text;
        return ok(core::InsertForeignTrustDoc(s.core(), ctx, org, Bytes(text.begin(), text.end()),
                                              Actor(p)));
      }));
  return out;
}

}  // namespace korvel::adminapi
