#include "control/bugwatch.h"

#include <fmt/format.h>

#include "bugintake/github/client.h"
#include "bugwatch/pass.h"
#include "bugwatch/reader.h"
#include "control/dropsink.h"
#include "jobs/zone.h"

namespace korvel::control {

namespace bugwatch_parts {

// The case reader's view of the model key.
class ReaderKey final : public bugwatch::KeySource {
 public:
  explicit ReaderKey(std::shared_ptr<const ModelKey> k) : k_(std::move(k)) {}
  Result<std::string> APIKey(const Context& ctx) const override { return k_->APIKey(ctx); }

 private:
  std::shared_ptr<const ModelKey> k_;
};

// The pass's view of the issue tracker.
class Issues final : public bugwatch::Issues {
 public:
  explicit Issues(std::shared_ptr<github::Client> gh) : gh_(std::move(gh)) {}
  Result<bugwatch::TrackedIssue> Issue(const Context& ctx, int number) override {
    github::Issue is = KORVEL_TRY(gh_->GetIssue(ctx, number));
    return bugwatch::TrackedIssue{
        .Body = std::move(is.Body), .ByApp = is.ByApp, .EditedByOther = is.EditedByOther};
  }
  Status SetLabels(const Context& ctx, int number,
                   const std::vector<std::string>& labels) override {
    return gh_->SetLabels(ctx, number, labels);
  }

 private:
  std::shared_ptr<github::Client> gh_;
};

// The case files, over the drop's object sink.
class Drop final : public bugwatch::Drop {
 public:
  explicit Drop(DropSink sink) : sink_(std::move(sink)) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view name) override {
    std::optional<Bytes> got = KORVEL_TRY(sink_.Get(ctx, name));
    if (!got) return std::optional<std::string>();
    return std::optional<std::string>(std::string(got->begin(), got->end()));
  }
  Status Put(const Context& ctx, std::string_view name, std::string_view bytes) override {
    return sink_.Put(ctx, name, AsBytes(bytes));
  }

 private:
  DropSink sink_;
};

}  // namespace bugwatch_parts

Result<std::shared_ptr<jobs::BugWatch>> buildBugWatch(
    const BugWatchSettings& w, std::shared_ptr<github::Client> gh,
    std::shared_ptr<jobs::BugWatchCounter> counter) {
  Result<std::unique_ptr<bugwatch::Reader>> reader = bugwatch::Reader::New(
      std::make_shared<bugwatch_parts::ReaderKey>(w.key), std::move(counter), std::nullopt,
      {.Model = w.model,
       .Endpoint = w.endpoint,
       .Effort = w.effort,
       .TimeoutSeconds = w.timeout_seconds,
       .DailyCap = w.daily_cap,
       .MaxTokens = w.max_tokens});
  if (!reader) return Fail(Error::Prefix("bug_watch", reader.error()));
  Result<std::shared_ptr<const ObjectSink>> sink = objectSink(w.drop);
  if (!sink) return Fail(Error::Prefix("bug_watch: drop", sink.error()));
  Result<std::shared_ptr<const jobs::Zone>> zone = jobs::Zone::Load(w.zone);
  if (!zone) return Fail(Error::Prefix("bug_watch: time_zone", zone.error()));
  auto bw = std::make_shared<jobs::BugWatch>();
  bw->Reader = std::shared_ptr<const bugwatch::CaseReader>(std::move(*reader));
  bw->Issues = std::make_shared<bugwatch_parts::Issues>(std::move(gh));
  bw->Drop = std::make_shared<bugwatch_parts::Drop>(DropSink(std::move(*sink)));
  bw->Hour = static_cast<int>(w.hour);
  bw->Loc = std::move(*zone);
  return bw;
}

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
