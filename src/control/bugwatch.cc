#include "control/bugwatch.h"

#include <fmt/format.h>

#include "jobs/zone.h"

namespace korvel::control {

Status loadLocation(std::string_view name) {
  KORVEL_TRY(jobs::Zone::Load(name));
  return Ok();
}

Result<std::optional<BugWatchSettings>> bugWatch(const Config& cfg,
                                                 const IssueTrackerSettings* issues) {
  if (!cfg.bugs || !cfg.bugs->watch_enabled) return std::nullopt;
  if (!cfg.bug_watch) return Fail("bugs.watch_enabled is on with no bug_watch block");
  if (!issues)
    return Fail(
        "bugs.watch_enabled is on with no bug_github block (the job reads and labels issues)");
  const BugWatchSection& s = *cfg.bug_watch;

  if (s.key_file.empty() == s.key_vault_url.empty())
    return Fail("bug_watch: name one of key_file or key_vault_url");
  std::shared_ptr<const KeySource> src;
  if (!s.key_vault_url.empty()) {
    Result<std::shared_ptr<const KeySource>> kv =
        NewKeyVaultKey(s.key_vault_url, s.key_secret, s.client_id);
    if (!kv) return Fail(Error::Prefix("bug_watch", kv.error()));
    src = std::move(*kv);
  } else {
    if (!s.key_secret.empty() || !s.client_id.empty())
      return Fail("bug_watch: key_secret and client_id are for key_vault_url");
    src = FileKey(s.key_file);
  }

  if (s.drop_dir.empty() == s.drop_container_url.empty())
    return Fail("bug_watch: name one of drop_dir or drop_container_url");

  int64_t hour = s.hour.value_or(kBugWatchHour);
  if (hour < 0 || hour > 23) return Fail(fmt::format("bug_watch: hour {} isn't 0-23", hour));

  std::string zone = s.time_zone.empty() ? std::string(kBugWatchZone) : s.time_zone;
  if (Status st = loadLocation(zone); !st)
    return Fail(Error::Prefix("bug_watch: time_zone", st.error()));

  BugWatchSettings out{.key = std::make_shared<ModelKey>(std::move(src)),
                       .hour = hour,
                       .zone = std::move(zone),
                       .daily_cap = s.daily_cap != 0 ? s.daily_cap : kBugWatchDailyCap,
                       .model = s.model,
                       .endpoint = s.endpoint,
                       .effort = s.effort,
                       .api_key_secret = s.api_key_secret,
                       .timeout_seconds = s.timeout_seconds,
                       .max_tokens = s.max_tokens};
  if (!s.drop_dir.empty())
    out.drop.dir = s.drop_dir;
  else
    out.drop = {.container_url = s.drop_container_url, .client_id = s.drop_client_id};
  return out;
}

}  // namespace korvel::control
