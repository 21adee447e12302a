// The org's declared tag list. A tag is listed when it is a row of the
// org's list or one of the built-in tags; every write that names tags asks
// RequireListed first, which refuses an unlisted or reserved name with a
// suggestion of the nearest listed one. Each row carries "Techs may apply",
// copied into the org setting tech_mintable (TechMintable, syncTechMintable
// and the import's ListTagsInUse are in core/org/tags.h).
//
// The name functions are pure. The others run inside the caller's org
// transaction and act on its org; they keep no state (a Tx is its runner's
// thread's).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/org/tags.h"  // kTagCap, ListTagsInUse, syncTechMintable, TechMintable
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The most bytes of a tag's description.
inline constexpr size_t kGroupDescriptionMax = 200;

// True when the name follows the naming rule ^[a-z][a-z0-9-]{0,31}$.
bool GroupNameOK(std::string_view name);
// True when the name is one of ReservedGroups (the built-in tags).
bool BuiltInGroup(std::string_view name);

// Every row of the org's list by name; the store's error unchanged.
Result<std::map<std::string, store::db::Group>> listedRows(const Context& ctx, store::Tx& tx);

// The built-in names and every row name, in byte order, without repeats.
std::vector<std::string> listedNames(const std::map<std::string, store::db::Group>& rows);

// The name lower-cased by the Unicode simple case mapping (invalid UTF-8
// reads as U+FFFD), then every "_" replaced by "-".
std::string foldGroup(std::string_view name);

// The Levenshtein distance over bytes.
size_t editDistance(std::string_view a, std::string_view b);

// The candidate (as spelled) nearest to the name after folding, when that
// distance is below 3; of equals the first given. Empty when none.
std::string didYouMean(std::string_view name, const std::vector<std::string>& candidates);

// Refuses the first name, in byte order, that is a system name or isn't
// listed; `op` (the caller's audit verb) leads the refusal. Key-share locks
// the named rows until the transaction ends, so a delete of one of them
// waits. An empty list passes without touching the database.
Status RequireListed(const Context& ctx, store::Tx& tx, std::string_view op,
                     const std::vector<std::string>& names);

// Lists the names that aren't rows yet (skipping empty, system and built-in
// names) with `source` as their only seeded_from word and the actor as
// creator; legacy when the name breaks the naming rule. Refused when the
// list would pass kTagCap. The names listed, sorted.
Result<std::vector<std::string>> listUnlisted(const Context& ctx, store::Tx& tx,
                                              std::string_view actor, std::string_view source,
                                              const std::vector<std::string>& names);

// The row of a tag verb: a built-in name is refused; an unlisted one is
// "not found: the tag <name> isn't on the org's list[ (did you mean x?)]",
// matching kErrNotFound.
Result<store::db::Group> getListedRow(const Context& ctx, store::Tx& tx, std::string_view name);

}  // namespace korvel::core
