#include "signer/allocator/head.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/json.h"

namespace korvel::signer {

namespace {

std::string headPath(const AllocatorState& a) { return a.Dir + "/allocator.head"; }
std::string entryPath(const AllocatorState& a) { return a.Dir + "/allocator.entry"; }

}  // namespace

Result<std::optional<AllocHead>> lastHead(const AllocatorState& a) {
  Result<std::string> data = ReadFile(headPath(a));
  if (!data) {
    if (IsNotExist(data.error())) return std::optional<AllocHead>{};
    return Fail(data.error());
  }
  AllocHead head;
  Status st = json::Unmarshal(*data, &head);
  if (!st) return Fail(Error::Prefix("signer: allocator.head", st.error()));
  return std::optional<AllocHead>{std::move(head)};
}

// Synced before it counts: a head rolled back by a power loss would let the
// signer seal a second entry under a gseq it already handed out.
Status recordHead(const AllocatorState& a, const AllocHead& head) {
  return WriteFileDurable(headPath(a), json::Marshal(head), 0600);
}

Result<std::optional<std::string>> lastEntry(const AllocatorState& a) {
  Result<std::string> data = ReadFile(entryPath(a));
  if (!data) {
    if (IsNotExist(data.error())) return std::optional<std::string>{};
    return Fail(data.error());
  }
  return std::optional<std::string>{std::move(*data)};
}

Status recordEntry(const AllocatorState& a, std::string_view entry) {
  return WriteFileDurable(entryPath(a), entry, 0600);
}

}  // namespace korvel::signer
