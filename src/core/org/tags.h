// An org's tags as the org lifecycle reads and seeds them: the names a
// person sees, the seeding of tag rows from the names in use with the
// org's cap, and the tech_mintable setting kept in step with the tags'
// flags. Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The most tag rows an org may list.
inline constexpr int64_t kTagCap = 500;

// A copy without the system's own names (those beginning "korvel:").
std::vector<std::string> TagsOf(const std::vector<std::string>& tags);

// Seeds the org's tag rows from the names in use; more than kTagCap rows
// is refused; then syncTechMintable.
Status ListTagsInUse(const Context& ctx, store::Tx& tx);

// Writes tech_mintable as the JSON list of the tags Techs may apply.
Status syncTechMintable(const Context& ctx, store::Tx& tx);

// The names of the rows Techs may apply, in name order.
Result<std::vector<std::string>> TechMintable(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
