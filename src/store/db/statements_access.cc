/*
 * Copies the statement descriptors of six query classes into one vector, built on the first call
 * and shared by every later one.
 */
#include "store/db/queries_access.h"
#include "store/db/statements.h"

namespace korvel::store::db {

// Every statement of the access group's query files.
const std::vector<NamedStatement>& AccessStatements() {
  static const std::vector<NamedStatement> all = [] {
    std::vector<NamedStatement> v;
    for (auto* file :
         {&AccessQueries::Statements, &TechQueries::Statements, &IdentityQueries::Statements,
          &JobsQueries::Statements, &UsersQueries::Statements, &HomeApprovalQueries::Statements})
      for (const NamedStatement& s : file()) v.push_back(s);
    return v;
  }();
  // The reference stays valid until static destruction.
  return all;
}

}  // namespace korvel::store::db
