// `korvel audit export` and `korvel audit verify --file`: an org's audit
// rows written into a new file that closes with its manifest only when
// control's summary agrees, and such a file checked alone or against
// control's chain as it stands now.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "adminclient/client.h"
#include "base/ids.h"
#include "cli/flagset.h"
#include "cliprofile/profile.h"

namespace korvel::cli {

// The words after "audit export".
int runAuditExport(const Words& args, std::FILE* out, std::FILE* err);
// The words after "audit verify" (one of them --file).
int runAuditVerifyFile(const Words& args, std::FILE* out, std::FILE* err);

// A profile's carrying admin client and the action that stores its counter
// and session back into the profile. The profile lives as long as this.
struct AuditClient {
  std::shared_ptr<cliprofile::Profile> profile;
  std::shared_ptr<adminclient::Client> client;
  std::function<void()> keep;
};
// The client of the profile profileOr picks from path and the org hint;
// human words (the choice among profiles, carrying warnings) go to words.
Result<AuditClient> auditClient(const std::string& path, const NamedOrg& org, std::FILE* words);

}  // namespace korvel::cli
