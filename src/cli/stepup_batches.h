// Writes sent under passkey step-ups, one batch at a time: a batch of one
// write is one guarded call (CallStepUp), a batch of several goes under one
// batch step-up (CallBatch). Used by the commands that run many planned
// writes (org setup, org standup). Stateless; one command's thread.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adminclient/client.h"
#include "base/ids.h"
#include "cli/answer.h"
#include "cliprofile/profile.h"

namespace korvel::cli {

// What one batch gave: a result per write sent or not, in order, and the
// call error that ended it, if any. A failed single call leaves no result;
// a failed batch keeps the results CallBatch returned.
struct SentBatch {
  std::vector<adminclient::BatchResult> results;
  std::optional<Error> error;
};

// How a single write's answer with code "pending" is recorded: as
// "pending" (kept) or as "refused".
enum class PendingSingle { kKept, kRefused };

// Sends items (at least one) with prover. A single write's result is "done"
// when its answer is ok, "pending" or "refused" by `pending` when its code is
// "pending", else "refused"; several take CallBatch's statuses.
SentBatch sendBatch(const Context& ctx, adminclient::Client& client,
                    const std::vector<adminclient::BatchItem>& items,
                    const adminclient::Prover& prover,
                    PendingSingle pending = PendingSingle::kKept);

// items cut into consecutive runs of at most max (the last may be shorter);
// none for none.
std::vector<std::vector<adminclient::BatchItem>> cutBatches(
    const std::vector<adminclient::BatchItem>& items, size_t max);

// The first of items whose "org" argument names another org than org: its
// 0-based place; none when every item runs in org.
std::optional<size_t> otherOrgItem(const std::vector<adminclient::BatchItem>& items,
                                   const NamedOrg& org);

// The profile's signed admin client (CarryingClient), whose request counter
// and session go back into the profile file when it is destroyed, so every
// way out of a command after it was made keeps them. p outlives it.
class keptClient {
 public:
  static Result<std::unique_ptr<keptClient>> Make(cliprofile::Profile& p, const std::string& path,
                                                  std::FILE* err);
  ~keptClient();
  keptClient(const keptClient&) = delete;
  keptClient& operator=(const keptClient&) = delete;
  adminclient::Client& client() { return client_; }

 private:
  keptClient(cliprofile::Profile& p, std::string path, std::FILE* err)
      : p_(p), path_(std::move(path)), warn_(err) {}
  cliprofile::Profile& p_;
  std::string path_;
  fileStream warn_;  // the carried statement's words, for the client's life
  adminclient::Client client_;
};

}  // namespace korvel::cli
