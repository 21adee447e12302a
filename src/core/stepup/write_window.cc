#include "core/stepup/write_window.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>

#include "auth/webauthn.h"
#include "base/json.h"
#include "core/core.h"
#include "core/home/homeof.h"
#include "core/people/browser.h"
#include "core/people/people.h"
#include "core/people/session_length.h"
#include "store/db/instance.h"
#include "store/db/models_people.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

constexpr std::array<std::string_view, 6> kWindowValues{"0", "15m", "1h", "3h", "8h", "12h"};
constexpr std::array<std::string_view, 3> kBrowserValues{"0", "15m", "same"};

// The decoded text of a JSON string value; none otherwise.
std::optional<std::string> jsonString(std::string_view raw) {
  Result<boost::json::value> v = json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A listed value that isn't "0" always parses; a failure closes the window.
Duration lengthOf(std::string_view v) {
  if (v == "0") return Duration{0};
  Result<Duration> d = ParseDuration(v);
  return d ? *d : Duration{0};
}

}  // namespace

std::optional<Bytes> windowCred(const Core& c, std::string_view assertion) {
  if (IsDezu(c.Access.Console, AssertionOrigin(assertion))) return std::nullopt;
  std::string text(assertion);
  if (std::optional<std::string> wrapped = jsonString(assertion)) text = std::move(*wrapped);
  auto r = auth::webauthn::ParseAssertionResponse(AsBytes(text));
  if (!r || r->raw_id.empty()) return std::nullopt;
  return std::move(r->raw_id);
}

Status notePasskey(Core& c, const Context& ctx, std::string_view token,
                   std::string_view assertion) {
  std::optional<Bytes> cred = windowCred(c, assertion);
  if (!cred) return Ok();
  return c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    return db::Do(
        ctx, tx, db::SetSessionPasskey,
        {.id = SessionID(token), .passkey_at = Clock(c), .passkey_cred = std::move(cred)});
  });
}

std::string windowSetting(const SettingsMap& m, std::string_view key, std::string_view def,
                          std::span<const std::string_view> allowed) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::string(def);
  std::optional<std::string> v = jsonString(it->second);
  if (!v || std::ranges::find(allowed, *v) == allowed.end()) return "0";
  return *v;
}

Duration windowLength(const SettingsMap& m, bool browser) {
  Duration d = lengthOf(windowSetting(m, "write_window", "3h", kWindowValues));
  if (!browser) return d;
  std::string b = windowSetting(m, "write_window_browser", "same", kBrowserValues);
  if (b == "0") return Duration{0};
  if (b == "15m") return std::min<Duration>(d, std::chrono::minutes(15));
  return d;
}

Result<Duration> effectiveWindow(Core& c, const Context& ctx, std::string_view org,
                                 std::string_view home, bool browser) {
  Duration d{0};
  if (!org.empty()) {
    SettingsMap m;
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      m = KORVEL_TRY(settingsBytes(ctx, tx));
      return Ok();
    }));
    d = windowLength(m, browser);
  }
  if (home.empty() || home == org) return d;
  SettingsMap hm = KORVEL_TRY(homeSettings(c, ctx, org, home));
  Duration h = windowLength(hm, browser);
  return org.empty() ? h : std::min(d, h);
}

Result<Time> WriteWindowUntil(Core& c, const Context& ctx, std::string_view token,
                              std::string_view org, std::string_view home, bool browser) {
  db::Session s;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    s = KORVEL_TRY(db::Do(ctx, tx, db::GetSession, SessionID(token)));
    return Ok();
  }));
  Duration len = KORVEL_TRY(effectiveWindow(c, ctx, org, home, browser));
  if (len <= Duration{0}) return Time{};
  Time end = s.passkey_at + std::chrono::duration_cast<Time::duration>(len);
  return end > Clock(c) ? end : Time{};
}

bool keyIsBrowser(Core& c, const Context& ctx, std::string_view kid) {
  std::optional<std::string> kind;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::GetIdentityKeyRow k = KORVEL_TRY(db::Do(ctx, tx, db::GetIdentityKey, std::string(kid)));
    kind = std::move(k.kind);
    return Ok();
  });
  if (st && kind == "browser") return true;
  return Listed(c.Access.Console, RequestOrigin(ctx));
}

}  // namespace korvel::core
