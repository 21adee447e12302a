// The allocator's head file "allocator.head": the highest log position this
// signer sealed an entry for, and beside it "allocator.entry", the entry
// sealed there, answered again when the same statement is appended once
// more at that position (its first answer was sealed but never stored).
// Read and written under the allocator's lock.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "signer/service.h"

namespace korvel::signer {

struct AllocHead {
  int64_t gseq = 0;
  std::string hash;
  bool operator==(const AllocHead&) const = default;
};
BOOST_DESCRIBE_STRUCT(AllocHead, (), (gseq, hash))

// The head file's record; none when the file is missing.
Result<std::optional<AllocHead>> lastHead(const AllocatorState& a);
// Replaces the head file durably (synced, mode 0600).
Status recordHead(const AllocatorState& a, const AllocHead& head);
// The last sealed entry envelope; none when the file is missing.
Result<std::optional<std::string>> lastEntry(const AllocatorState& a);
// Replaces the entry file durably (synced, mode 0600).
Status recordEntry(const AllocatorState& a, std::string_view entry);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::AllocHead);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::AllocHead);
