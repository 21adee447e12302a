#include "control/buggithub.h"

namespace korvel::control {

Result<std::optional<IssueTrackerSettings>> bugGitHub(const Config& cfg) {
  if (!cfg.bug_github) return std::nullopt;
  const BugGitHubSection& s = *cfg.bug_github;
  if (s.key_file.empty() == s.key_vault_url.empty())
    return Fail("bug_github: name one of key_file or key_vault_url");
  IssueTrackerSettings out{.app_id = s.app_id, .installation_id = s.installation_id};
  if (!s.key_file.empty()) {
    if (!s.key_secret.empty() || !s.client_id.empty())
      return Fail("bug_github: key_secret and client_id are for key_vault_url");
    out.key = FileKey(s.key_file);
  } else {
    Result<std::shared_ptr<const KeySource>> kv =
        NewKeyVaultKey(s.key_vault_url, s.key_secret, s.client_id);
    if (!kv) return Fail(Error::Prefix("bug_github", kv.error()));
    out.key = std::move(*kv);
  }
  if (s.app_id <= 0 || s.installation_id <= 0)
    return Fail("bug_github: bugintake: the App id and installation id must be set");
  return out;
}

}  // namespace korvel::control
