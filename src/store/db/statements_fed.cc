/*
 * Joins the statement lists of nine query classes into one vector that is built once and handed
 * out by const reference.
 */
#include "store/db/queries_fed.h"
#include "store/db/statements.h"

namespace korvel::store::db {

// Every statement of the fed group's query files.
const std::vector<NamedStatement>& FedStatements() {
  static const std::vector<NamedStatement> all = [] {
    std::vector<NamedStatement> v;
    // One pointer type is deduced from the braced list, so each Statements here must have the same
    // signature.
    for (auto* file :
         {&AuditQueries::Statements, &GrantsQueries::Statements, &RequestsQueries::Statements,
          &LegalQueries::Statements, &BugsQueries::Statements, &BugfilingQueries::Statements,
          &BugremovalQueries::Statements, &BugwatchQueries::Statements,
          &ApikeysQueries::Statements})
      for (const NamedStatement& s : file()) v.push_back(s);
    return v;
  }();
  return all;
}

}  // namespace korvel::store::db
