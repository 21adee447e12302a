/*
 * Collects the statements of ten query classes into one lazily built vector, in the order the
 * classes are listed.
 */
#include "store/db/queries_net.h"
#include "store/db/statements.h"

namespace korvel::store::db {

// Every statement of the net group's query files.
const std::vector<NamedStatement>& NetStatements() {
  // A function-local static is initialised once even when threads make the first call together;
  // afterwards the vector is only read.
  static const std::vector<NamedStatement> all = [] {
    std::vector<NamedStatement> v;
    for (auto* file :
         {&CoreQueries::Statements, &OrgsQueries::Statements, &DevicesQueries::Statements,
          &GroupsQueries::Statements, &InstanceQueries::Statements, &NamesQueries::Statements,
          &PkiQueries::Statements, &ReservationsQueries::Statements, &SignerQueries::Statements,
          &RegistryQueries::Statements})
      for (const NamedStatement& s : file()) v.push_back(s);
    return v;
  }();
  return all;
}

}  // namespace korvel::store::db
