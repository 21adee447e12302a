/*
 * Reads window settings out of a settings map and tells browser requests from others. A bad stored
 * setting or a failed key read is never reported as an error: each has a fixed fallback.
 */
#include "core/identity/write_window.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <utility>

#include "base/identity_key_state.h"
#include "base/json.h"
#include "core/core.h"
#include "core/identity/browser.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

std::optional<std::string> windowText(std::string_view raw) {
  Result<boost::json::value> v = json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::string windowSetting(const SettingsMap& m, std::string_view key, std::string_view def,
                          std::span<const std::string_view> allowed) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::string(def);
  std::optional<std::string> v = windowText(it->second);
  // A missing key and a bad value part ways here. With 15 allowed, the JSON string "15" gives 15,
  // while a bare number 15 gives "0", not the default.
  if (!v || std::ranges::find(allowed, *v) == allowed.end()) return "0";
  return *v;
}

bool keyIsBrowser(Core& c, const Context& ctx, const KeyID& kid) {
  std::optional<IdentityKeyKind> kind;
  Status st = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    db::GetIdentityKeyRow k = KORVEL_TRY(db::GetIdentityKey(ctx, tx, kid));
    kind = KORVEL_TRY(storedKeyKind(k.kind));
    return Ok();
  });
  // A failed read or an unrecognised kind is dropped, leaving the request's origin to decide.
  if (st && kind == IdentityKeyKind::kBrowser) return true;
  return Listed(c.Access.Console, RequestOrigin(ctx));
}

}  // namespace korvel::core
