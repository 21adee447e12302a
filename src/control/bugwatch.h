// The bug watch's settings, from the configuration's bugs and bug_watch
// sections: the model key, the case-file drop, when the daily pass runs and
// the reader's settings with their defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "control/buggithub.h"
#include "control/config.h"
#include "control/modelkey.h"
#include "jobs/bugwatch_counter.h"

namespace korvel::github {
class Client;
}

namespace korvel::control {

inline constexpr int64_t kBugWatchHour = 6;
inline constexpr std::string_view kBugWatchZone = "America/New_York";
inline constexpr int64_t kBugWatchDailyCap = 50;

struct BugWatchSettings {
  std::shared_ptr<const ModelKey> key;
  StoreSection drop;  // dir, container_url, client_id of the drop's sink
  int64_t hour = kBugWatchHour;
  std::string zone;       // a name the time-zone database holds
  int64_t daily_cap = 0;  // the call counter's cap
  // The case reader's settings as given (the reader applies its defaults).
  std::string model, endpoint, effort, api_key_secret;
  int64_t timeout_seconds = 0, max_tokens = 0;
};

// None when bugs is absent or bugs.watch_enabled is false (bug_watch is
// then not read). Refusals in order: "bugs.watch_enabled is on with no
// bug_watch block", "bugs.watch_enabled is on with no bug_github block (the
// job reads and labels issues)" (issues is none), "bug_watch: name one of
// key_file or key_vault_url", the Key Vault key's refusal as "bug_watch:
// %w" or "bug_watch: key_secret and client_id are for key_vault_url",
// "bug_watch: name one of drop_dir or drop_container_url", "bug_watch: hour
// %d isn't 0-23", "bug_watch: time_zone: %w".
Result<std::optional<BugWatchSettings>> bugWatch(const Config& cfg,
                                                 const IssueTrackerSettings* issues);

// The job runner's bug watch: the case reader (its calls counted by
// counter, made with the daily cap and attached to the runner once it is
// built), the issue tracker's view of an issue over gh, the case-file drop
// and the pass's hour and zone.
Result<std::shared_ptr<jobs::BugWatch>> buildBugWatch(
    const BugWatchSettings& w, std::shared_ptr<github::Client> gh,
    std::shared_ptr<jobs::BugWatchCounter> counter);

// Go's LoadLocation over the system's time-zone database: "" and "UTC" are
// UTC; errors "time: invalid location name" and "unknown time zone %s".
Status loadLocation(std::string_view name);

}  // namespace korvel::control
