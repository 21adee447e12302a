// Step-up rows: the sweep of expired batch rows beside the ticket purge, and
// the voiding of one batch ticket with all its rows. Rows of these tables are
// only inserted and deleted. Constant descriptors run with Do() of
// store/db/statement.h.
#pragma once

#include <string>

#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

inline constexpr Exec<Time> PurgeStepUpBatchItems{R"sql(-- name: PurgeStepUpBatchItems :exec
DELETE FROM stepup_batch_items
WHERE run_until < $1
)sql"};

inline constexpr Exec<Time> PurgeStepUpBatchOpen{R"sql(-- name: PurgeStepUpBatchOpen :exec
DELETE FROM stepup_batch_open
WHERE run_until < $1
)sql"};

inline constexpr Exec<Time> PurgeStepUpBatchDone{R"sql(-- name: PurgeStepUpBatchDone :exec
DELETE FROM stepup_batch_done
WHERE run_until < $1
)sql"};

// Only a batch's ticket: a single write's ticket of the same id stays.
inline constexpr Exec<std::string> DeleteBatchTicket{R"sql(-- name: DeleteBatchTicket :exec
DELETE FROM stepup_tickets
WHERE id = $1 AND verb = 'batch'
)sql"};

inline constexpr Exec<std::string> DeleteBatchItems{R"sql(-- name: DeleteBatchItems :exec
DELETE FROM stepup_batch_items
WHERE ticket = $1
)sql"};

inline constexpr Exec<std::string> DeleteBatchOpen{R"sql(-- name: DeleteBatchOpen :exec
DELETE FROM stepup_batch_open
WHERE ticket = $1
)sql"};

inline constexpr Exec<std::string> DeleteBatchDone{R"sql(-- name: DeleteBatchDone :exec
DELETE FROM stepup_batch_done
WHERE ticket = $1
)sql"};

}  // namespace korvel::store::db
