// The typed functions of store/db/release_marks.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/release_marks.h"

#include "store/db/release_marks_sql.h"

namespace korvel::store::db {

// Runs the release gates' reads and writes through Do, with one statement for each function.
// Site-node marks are looked up by counter, while edge marks are listed by id. No function opens a
// transaction, so a caller that needs several steps to hold together passes the same transaction
// to each.
Result<std::vector<SiteNodeMarkRow>> ListSiteNodeMarks(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListSiteNodeMarks);
}

// Returns 1 when the mark was stored and 0 when the counter was taken.
Result<int64_t> InsertSiteNodeMark(const Context& ctx, DBTX& db,
                                   const InsertSiteNodeMarkParams& args) {
  return Do(ctx, db, sql::InsertSiteNodeMark, args);
}

Result<SiteNodeMarkRow> GetSiteNodeMark(const Context& ctx, DBTX& db, const int64_t& args) {
  return Do(ctx, db, sql::GetSiteNodeMark, args);
}

Result<std::vector<EdgeMarkRow>> ListEdgeMarks(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListEdgeMarks);
}

// The lock lasts until the transaction ends, so it must be taken in the transaction that then
// reads and inserts marks.
Status LockEdgeMarks(const Context& ctx, DBTX& db) { return Do(ctx, db, sql::LockEdgeMarks); }

Result<int64_t> MaxEdgeMarkCounter(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::MaxEdgeMarkCounter);
}

Result<int64_t> CountRunningRollouts(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::CountRunningRollouts);
}

Result<int64_t> CountEdgeUnsettled(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountEdgeUnsettled, args);
}

Status InsertEdgeMark(const Context& ctx, DBTX& db, const InsertEdgeMarkParams& args) {
  return Do(ctx, db, sql::InsertEdgeMark, args);
}

Result<std::string> CurrentEdgeImage(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::CurrentEdgeImage);
}

}  // namespace korvel::store::db
