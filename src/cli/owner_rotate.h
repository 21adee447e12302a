// An Owner's passkey rotation in one command: file the rotation, have the
// current Owner passkey approve exactly that rotation (nothing else is
// signed), then finish it with the new passkey. The profile pins the new
// passkey only after control answers the last step ok.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "adminclient/client.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "cliprofile/profile.h"

namespace korvel::cli {

// The prover pinned to one credential id.
using PinnedProver = std::function<adminclient::Prover(const Bytes& credential)>;

Result<adminclient::Answer> rotateOwnerFlow(const Context& ctx, adminclient::Client& client,
                                            const std::string& profileOrg, const NamedOrg& org,
                                            const adminclient::Prover& prover,
                                            const PinnedProver& pinned, const Bytes& credential,
                                            Time now);

Result<adminclient::Answer> ownerRotate(const Context& ctx, adminclient::Client& client,
                                        cliprofile::Profile& p, const std::string& path,
                                        const NamedOrg& org, const Bytes& credential,
                                        std::FILE* err, Time now);

// The Owner's assertion over an approval, after it is shown and checked.
Result<json::RawJson> approvalAssertion(const Context& ctx, adminclient::Client& client,
                                        const NamedOrg& org, const std::string& profileOrg,
                                        const std::string& id, const adminclient::Prover& prover,
                                        Time now);

}  // namespace korvel::cli
