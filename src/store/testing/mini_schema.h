// A small schema for the store's own tests and benchmarks: the two scope
// functions, an org table and org-scoped tables under forced row security,
// an org-or-instance table, a table without row security and db_backups,
// with the grants the real schema gives korvel_control and korvel_backup.
// Immutable; safe from any thread.
#pragma once

#include <vector>

#include "store/migrate.h"

namespace korvel::store::testing {

const std::vector<Migration>& MiniSchema();

}  // namespace korvel::store::testing
