/*
 * Sends planned admin writes and gives single calls and batches one result shape, so a caller
 * reads both alike. A caller can cut its list with cutBatches, look for an item of another org
 * with otherOrgItem, and pass each run to sendBatch. The client can come from keptClient, whose
 * destructor hands its state back to the profile.
 */
#include "cli/stepup_batches.h"

#include "cliprofile/carry.h"

namespace korvel::cli {

SentBatch sendBatch(const Context& ctx, adminclient::Client& client,
                    const std::vector<adminclient::BatchItem>& items,
                    const adminclient::Prover& prover, PendingSingle pending) {
  SentBatch out;
  // Only a list of exactly one takes the single path, which reads items[0]; an empty list goes to
  // CallBatch too.
  if (items.size() != 1) {
    adminclient::BatchOutcome done = client.CallBatch(ctx, items, prover);
    out.results = std::move(done.results);
    out.error = std::move(done.error);
    return out;
  }
  const adminclient::BatchItem& it = items[0];
  // Splits at the first space: "device approve" gives noun "device" and verb "approve". Without a
  // space the whole text is the noun and the verb is empty.
  size_t blank = it.verb.find(' ');
  std::string noun = it.verb.substr(0, blank);
  std::string verb = blank == std::string::npos ? "" : it.verb.substr(blank + 1);
  Result<adminclient::Answer> got =
      client.CallStepUp(ctx, noun, verb, adminclient::Request{it.args, "", false, ""}, prover);
  if (!got) {
    out.error = got.error();
    return out;
  }
  // Refused is the starting value, so a code not singled out below counts as a refusal.
  std::string_view status = adminclient::kBatchRefused;
  if (got->resp.ok) {
    status = adminclient::kBatchDone;
  } else if (got->resp.code == "pending" && pending == PendingSingle::kKept) {
    status = adminclient::kBatchPending;
  }
  out.results.push_back({1, it.verb, std::string(status), got->resp});
  return out;
}

std::vector<std::vector<adminclient::BatchItem>> cutBatches(
    const std::vector<adminclient::BatchItem>& items, size_t max) {
  std::vector<std::vector<adminclient::BatchItem>> out;
  // A step of 0 would never move i forward and the loop wouldn't end.
  if (max == 0) max = 1;
  // With 45 items and max 20, i is 0, 20 and 40, and the last run's end is held to 45 instead of
  // 60.
  for (size_t i = 0; i < items.size(); i += max)
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + max)));
  return out;
}

std::optional<size_t> otherOrgItem(const std::vector<adminclient::BatchItem>& items,
                                   const NamedOrg& org) {
  // An item without an "org" argument is passed over, as one that runs in org.
  for (size_t i = 0; i < items.size(); ++i)
    if (adminclient::Has(items[i].args, "org") &&
        adminclient::Str(items[i].args, "org") != org.Text())
      return i;
  return std::nullopt;
}

Result<std::unique_ptr<keptClient>> keptClient::Make(cliprofile::Profile& p,
                                                     const std::string& path, std::FILE* err) {
  // Built on the heap before the client, because CarryingClient is given the address of warn_,
  // which must stay put. The constructor is private, so make_unique can't call it.
  std::unique_ptr<keptClient> k(new keptClient(p, path, err));
  Result<adminclient::Client> made = cliprofile::CarryingClient(p, path, &k->warn_);
  if (!made) {
    // Nothing was sent yet: there is nothing to keep.
    k->path_.clear();
    return Fail(made.error());
  }
  k->client_ = std::move(*made);
  return k;
}

keptClient::~keptClient() {
  // An empty path marks a Make that failed, where client_ was never filled. Keep's result is
  // dropped because a destructor can't return it.
  if (!path_.empty()) (void)p_.Keep(path_, client_);
}

}  // namespace korvel::cli
