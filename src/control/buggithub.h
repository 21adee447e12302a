// The issue-tracker client's settings, from the configuration's bug_github
// section: the app, its installation and where its private key is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "bugintake/github/client.h"
#include "bugintake/github/keysource.h"
#include "control/config.h"
#include "control/modelkey.h"

namespace korvel::control {

// The issue tracker's API base address.
inline constexpr std::string_view kIssueTrackerAPI = github::kAPIBase;

struct IssueTrackerSettings {
  int64_t app_id = 0;
  int64_t installation_id = 0;
  std::shared_ptr<const KeySource> key;
  std::string api_base{kIssueTrackerAPI};
};

// None without the section. Refusals in order: "bug_github: name one of
// key_file or key_vault_url"; with key_file, "bug_github: key_secret and
// client_id are for key_vault_url"; with key_vault_url, the Key Vault
// key's refusal as "bug_github: %w"; then "bug_github: bugintake: the App
// id and installation id must be set" unless both ids are above 0.
Result<std::optional<IssueTrackerSettings>> bugGitHub(const Config& cfg);

}  // namespace korvel::control
