/*
 * Joins three groups' statement lists into one vector, built on the first call and returned by
 * reference from then on.
 */
#include "store/db/statements.h"

namespace korvel::store::db {

const std::vector<NamedStatement>& NetStatements();
const std::vector<NamedStatement>& AccessStatements();
const std::vector<NamedStatement>& FedStatements();

const std::vector<NamedStatement>& AllStatements() {
  static const std::vector<NamedStatement> all = [] {
    std::vector<NamedStatement> v;
    // Group order here fixes the order of the joined list.
    for (auto* group : {&NetStatements, &AccessStatements, &FedStatements})
      for (const NamedStatement& s : group()) v.push_back(s);
    return v;
  }();
  return all;
}

}  // namespace korvel::store::db
