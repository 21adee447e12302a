/*
 * Decides what a person may do from a browser console, by the origin their request came from, the
 * kind of their key and their org's settings. An origin is taken from a passkey assertion, carried
 * in the context if the console list holds it, and read back when a key's kind or an entry is
 * judged. BrowserPolicy loads the org's settings, BrowserGate folds them with the request into a
 * verdict, and OwnerAct reads that verdict for Owner acts. SetBrowserSetting changes the two
 * settings behind the policy, and PublicTrustDoc gives out the trust doc of a discoverable org.
 */
#include "core/identity/browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;

// Context values are looked up by type, so this wrapper keeps the origin apart from any other
// string a context may carry.
struct originKey {
  std::string origin;
};

constexpr std::string_view kHTTPS = "https://";

// "https://" and a host (with an optional port): nothing before or after.
bool PlainOrigin(std::string_view o) {
  if (!o.starts_with(kHTTPS)) return false;
  std::string_view host = o.substr(kHTTPS.size());
  if (host.empty() || host.front() == ':') return false;
  return std::ranges::none_of(host, [](char ch) {
    // Without the cast, a byte above 0x7f could be negative where char is signed and would count
    // as a control character.
    unsigned char u = static_cast<unsigned char>(ch);
    return u <= ' ' || u == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\';
  });
}

bool Contains(std::span<const std::string> list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// The decoded text of a JSON string value; nullopt otherwise.
std::optional<std::string> JSONText(std::string_view raw) {
  Result<boost::json::value> v = json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::string PromotedOrDefault(const ConsoleOrigins& co) {
  std::string p = Promoted(co);
  return p.empty() ? "the promoted console" : p;
}

// The options each browser setting takes, in the order the refusal names them.
const std::vector<std::string_view>* BrowserOptions(std::string_view key) {
  // The order shows in the refusal text, "off, view, admin, full". An unknown key yields null,
  // which SetBrowserSetting turns into a refusal.
  static const std::vector<std::string_view> levels = {"off", "view", "admin", "full"};
  static const std::vector<std::string_view> dezu = {"allow", "refuse"};
  if (key == "browser_access") return &levels;
  if (key == "dezu") return &dezu;
  return nullptr;
}

std::string Joined(const std::vector<std::string_view>& opts) {
  std::string out;
  for (std::string_view o : opts) out += (out.empty() ? "" : ", ") + std::string(o);
  return out;
}

}  // namespace

Status Check(const ConsoleOrigins& co, std::span<const std::string> rp_origins) {
  for (size_t i = 0; i < co.origins.size(); ++i) {
    const std::string& o = co.origins[i];
    if (!PlainOrigin(o))
      return Fail(fmt::format("console origin {} is not https://<host>", Quote(o)));
    // Only the entries before this one are searched, so an origin doesn't match itself and the
    // second of two equal entries is the one reported.
    if (std::find(co.origins.begin(), co.origins.begin() + static_cast<std::ptrdiff_t>(i), o) !=
        co.origins.begin() + static_cast<std::ptrdiff_t>(i))
      return Fail(fmt::format("console origin {} is listed twice", Quote(o)));
    if (!Contains(rp_origins, o))
      return Fail(fmt::format(
          "console origin {} is not one of rp.origins: a passkey made there wouldn't verify",
          Quote(o)));
  }
  // With duplicates already refused, two or more origins leave at least one besides dezu, so
  // Promoted has an origin to name in the refusals that send people there.
  if (!co.dezu.empty() && (!Contains(co.origins, co.dezu) || co.origins.size() < 2))
    return Fail(
        fmt::format("console warp {} must be one of two or more console origins", Quote(co.dezu)));
  return Ok();
}

bool Listed(const ConsoleOrigins& co, std::string_view origin) {
  return !origin.empty() && Contains(co.origins, origin);
}

bool IsDezu(const ConsoleOrigins& co, std::string_view origin) {
  return !co.dezu.empty() && co.dezu == origin;
}

std::string Promoted(const ConsoleOrigins& co) {
  // The first origin in list order that isn't dezu wins, so the order of the configured list
  // matters.
  for (const std::string& o : co.origins)
    if (o != co.dezu) return o;
  return "";
}

Context WithOrigin(const Context& ctx, std::string origin) {
  return ctx.WithValue(originKey{std::move(origin)});
}

std::string RequestOrigin(const Context& ctx) {
  const originKey* v = ctx.Value<originKey>();
  return v ? v->origin : "";
}

// This only parses and checks no signature: the origin counts as signed only once the assertion
// itself has verified. Any step that doesn't fit gives an empty text, which Listed never accepts.
std::string AssertionOrigin(std::string_view raw) {
  std::string text(raw);
  // The assertion may come as an object or as a JSON string holding that object; one layer of
  // wrapping is taken off.
  if (std::optional<std::string> wrapped = JSONText(raw)) text = std::move(*wrapped);
  Result<boost::json::value> v = json::Parse(text);
  if (!v || !v->is_object()) return "";
  const boost::json::value* resp = v->as_object().if_contains("response");
  if (!resp || !resp->is_object()) return "";
  const boost::json::value* cd = resp->as_object().if_contains("clientDataJSON");
  if (!cd || !cd->is_string()) return "";
  // The view points into the parsed value, which must outlive it. Trailing '=' is stripped next,
  // so padded and unpadded text decode alike.
  std::string_view b64(cd->as_string());
  while (b64.ends_with('=')) b64.remove_suffix(1);
  std::optional<Bytes> data = B64UrlDecode(b64);
  if (!data) return "";
  Result<boost::json::value> client =
      json::Parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!client || !client->is_object()) return "";
  const boost::json::value* origin = client->as_object().if_contains("origin");
  if (!origin || !origin->is_string()) return "";
  return std::string(origin->as_string());
}

Context withSignedOrigin(const Core& c, const Context& ctx, std::string_view raw) {
  std::string o = AssertionOrigin(raw);
  // An unlisted origin leaves the context as it was, including an origin it already carried.
  if (!Listed(c.Access.Console, o)) return ctx;
  return WithOrigin(ctx, std::move(o));
}

std::optional<IdentityKeyKind> keyKind(const Core& c, const Context& ctx,
                                       std::string_view declared) {
  // A listed origin outranks what the client declares: a key declared as another kind from a
  // console origin is still a browser key. An unknown declared kind gives none, not an error.
  if (Listed(c.Access.Console, RequestOrigin(ctx))) return IdentityKeyKind::kBrowser;
  Result<IdentityKeyKind> kind = ParseEnum<IdentityKeyKind>(declared);
  if (!kind) return std::nullopt;
  return *kind;
}

Result<std::optional<IdentityKeyKind>> storedKeyKind(const std::optional<std::string>& kind) {
  // Null and empty both mean that no kind was recorded. Any other text must be a known kind;
  // unlike in keyKind, an unknown one is an error.
  if (!kind || kind->empty()) return std::optional<IdentityKeyKind>();
  return std::optional<IdentityKeyKind>(KORVEL_TRY(ParseEnum<IdentityKeyKind>(*kind)));
}

std::string browserLevel(std::string_view stored) {
  std::optional<std::string> t = JSONText(stored);
  // Anything but the four levels reads as "off", so a damaged setting closes the browser.
  if (t && (*t == "off" || *t == "view" || *t == "admin" || *t == "full")) return *t;
  return "off";
}

Result<struct BrowserPolicy> BrowserPolicy(Core& c, const Context& ctx, const OrgID& org) {
  // The function has the same name as the type and hides it, so the type needs the word struct
  // here and in the signatures.
  struct BrowserPolicy p;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto m = KORVEL_TRY(Settings(ctx, tx));
    auto level = m.find("browser_access");
    p.Level = browserLevel(level == m.end() ? "" : level->second);
    // An unreadable dezu counts as "refuse", as the settings table's fallback says.
    auto dezu = m.find("dezu");
    std::optional<std::string> d = dezu == m.end() ? std::nullopt : JSONText(dezu->second);
    // An empty optional also differs from "allow", so only a readable "allow" lifts the refusal.
    p.RefuseDezu = d != "allow";
    return Ok();
  }));
  return p;
}

std::string BrowserVerdict::Write() const {
  // Only the view level has a text here. An "off" verdict carries its text in Refuse, so a caller
  // must look at Refuse as well.
  if (Applies && Level == "view")
    return "Your org allows reads only in the browser (browser_access is view). Use the Korvel "
           "console for changes.";
  return "";
}

bool BrowserVerdict::CapsRoles() const {
  // Of the four levels only full leaves the roles uncapped. On dezu, BrowserGate has already
  // lowered full to admin, so roles are capped there too.
  return Applies && BrowserLevel(Level) <= BrowserLevel("admin");
}

bool FromBrowser(const Core& c, const BrowserRequest& req) {
  // Either sign is enough: a browser key is still gated when the request carries no origin, and a
  // listed origin is gated whatever the key's kind.
  return req.KeyKind == "browser" || Listed(c.Access.Console, req.Origin);
}

BrowserVerdict BrowserGate(const Core& c, const BrowserRequest& req,
                           const struct BrowserPolicy& p) {
  if (!FromBrowser(c, req)) return {};
  BrowserVerdict v{.Applies = true, .Level = p.Level, .Refuse = ""};
  // The dezu check comes first, so an org that refuses it gets that message even when its level is
  // also "off".
  if (IsDezu(c.Access.Console, req.Origin)) {
    if (p.RefuseDezu) {
      v.Refuse = fmt::format(
          "Your org has turned off early (warp) builds of the console. Use {} or the Korvel "
          "console.",
          PromotedOrDefault(c.Access.Console));
      return v;
    }
    // This only lowers: full becomes admin, while view and off stay as they are. With level full
    // and dezu allowed, the verdict is admin with no refusal.
    if (BrowserLevel(v.Level) > BrowserLevel("admin")) v.Level = "admin";
  }
  if (v.Level == "off")
    v.Refuse = "Your org has turned off browser sign-in. Use the Korvel console.";
  return v;
}

std::string OwnerAct(const Core& c, const BrowserVerdict& v, const BrowserRequest& req,
                     std::string_view verb) {
  // An empty result lets the act through. The verdict must come from BrowserGate for the same
  // request, since its level already includes the dezu cap; that is why an org at full still gets
  // the warp text below when the origin is dezu.
  if (!v.Applies || BrowserLevel(v.Level) > BrowserLevel("admin")) return "";
  if (!IsDezu(c.Access.Console, req.Origin))
    return fmt::format(
        "{} is an Owner act, and your org keeps Owner acts out of the browser (browser_access is "
        "admin). Use the Korvel console.",
        verb);
  return fmt::format("Owner acts aren't available on warp. Use {} or the Korvel console.",
                     PromotedOrDefault(c.Access.Console));
}

Result<SettingChange> SetBrowserSetting(Core& c, const Context& ctx, const OrgID& org,
                                        const BrowserSettingReq& req) {
  const std::string_view key = req.Key, actor = req.Actor, value = req.Value, version = req.Version;
  const bool is_owner = req.IsOwner;
  const std::vector<std::string_view>* opts = BrowserOptions(key);
  // The key must be one of the two browser settings and also stand in the settings registry.
  if (!opts || !settings::Lookup(key).second)
    return Fail(Refusef("{} isn't a browser setting", Quote(key)));
  // The value arrives as JSON, so view is sent with its quotes. It is checked before the
  // transaction opens, so a bad value takes no lock.
  std::optional<std::string> next = JSONText(value);
  if (!next || std::ranges::find(*opts, *next) == opts->end())
    return Fail(Refusef("{} is one of {}", key, Joined(*opts)));

  SettingChange change;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The lock comes before the read, so the old value that the Owner rule compares with is the
    // one being replaced.
    KORVEL_TRY(LockSecuritySettings(ctx, tx, org, version));
    auto m = KORVEL_TRY(Settings(ctx, tx));
    auto it = m.find(key);
    std::string_view stored = it == m.end() ? std::string_view() : std::string_view(it->second);
    if (key == "browser_access") {
      change.old_text = browserLevel(stored);
      // Raising needs an Owner, lowering or keeping the level doesn't: view to admin is refused to
      // an Admin, admin to view isn't. Only IsOwner is looked at here; that the actor is at least
      // an Admin is for the caller to settle.
      if (BrowserLevel(*next) > BrowserLevel(change.old_text) && !is_owner)
        return Fail(
            Refusef("only an Owner raises browser_access (from {} to {}); any Admin may "
                    "lower it",
                    change.old_text, *next));
    } else {
      std::optional<std::string> d = JSONText(stored);
      change.old_text = d && (*d == "allow" || *d == "refuse") ? *d : "allow";
      if (change.old_text == "refuse" && *next == "allow" && !is_owner)
        return Fail(
            Refusef("only an Owner allows warp again (decision 573(5)); any Admin may refuse it"));
    }
    // The value is written back as a JSON string, the form JSONText expects on the next read.
    KORVEL_TRY(db::SetOrgSetting(ctx, tx,
                                 {.org_id = org,
                                  .key = std::string(key),
                                  .value = {boost::json::serialize(boost::json::value(*next))}}));
    change.new_text = *next;
    boost::json::object detail;
    detail["from"] = change.old_text;
    detail["to"] = change.new_text;
    // The audit entry goes through the same transaction as the setting, with both the old and the
    // new text.
    AuditJSON(ctx, tx, actor, "org.set", key, boost::json::serialize(detail));
    return Ok();
  }));
  return change;
}

Status browserEntryRefused(Core& c, const Context& ctx, const KeyID& kid, std::string_view declared,
                           const NamedOrg& org) {
  // Without a named org there is no policy to apply, so the entry isn't held up here.
  if (org.empty()) return Ok();
  std::optional<IdentityKeyKind> kind = keyKind(c, ctx, declared);
  // A failed read keeps the declared kind: the origin still decides below.
  Status read = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    auto row = KORVEL_TRY(db::GetIdentityKey(ctx, tx, kid));
    // A recorded kind replaces the declared one, so a known browser key can't pass by declaring
    // another kind. A key recorded without a kind keeps the declared one.
    if (std::optional<IdentityKeyKind> stored = KORVEL_TRY(storedKeyKind(row.kind))) kind = stored;
    return Ok();
  });
  (void)read;
  BrowserRequest req{.KeyKind = kind ? std::string(Text(*kind)) : "", .Origin = RequestOrigin(ctx)};
  // Requests that aren't from a browser leave before the policy is read, so they don't depend on
  // the org existing or its settings being readable.
  if (kind != IdentityKeyKind::kBrowser && !Listed(c.Access.Console, req.Origin)) return Ok();
  // An org not of its form gets the store's refusal of it, as its text did.
  if (!org.ID()) return Fail(store::kErrNoOrg);
  // A failed policy read is returned as an error, not taken as permission to enter.
  auto policy = KORVEL_TRY(BrowserPolicy(c, ctx, *org.ID()));
  BrowserVerdict v = BrowserGate(c, req, policy);
  if (!v.Refuse.empty()) return Fail(Refusef("{}", v.Refuse));
  return Ok();
}

std::optional<Bytes> PublicTrustDoc(Core& c, const Context& ctx, const OrgID& org) {
  static constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const std::string_view text = org;
  // An id is a four-character prefix and 26 characters of this alphabet, which has no I, L, O or
  // U. Only the length and the 26 are checked here, before any store read.
  if (text.size() != 30 || !std::ranges::all_of(text.substr(4), [](char ch) {
        return kCrockford.find(ch) != std::string_view::npos;
      }))
    return std::nullopt;
  // Discoverable takes the number of orgs on the instance as well as the org's settings. The count
  // needs instance scope, so it runs in its own transaction before the org's.
  int64_t orgs = 0;
  Status counted = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::CountOrgHandles(ctx, tx));
    return Ok();
  });
  if (!counted) return std::nullopt;
  std::optional<Bytes> doc;
  Status read = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto row = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, org));
    auto m = KORVEL_TRY(Settings(ctx, tx));
    // A hidden org leaves doc empty yet ends without error, so the caller sees the same result as
    // for a malformed id, a missing doc or a failed read.
    if (Discoverable(m, orgs)) doc = std::move(row.envelope);
    return Ok();
  });
  // The doc may already be filled when the transaction fails at its end; returning here drops it.
  if (!read) return std::nullopt;
  return doc;
}

}  // namespace korvel::core
