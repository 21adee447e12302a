#include "store/db/statements.h"

namespace korvel::store::db {

// Every statement of the fed group's query files.
const std::vector<NamedStatement>& FedStatements() {
  static const std::vector<NamedStatement> all = [] {
    std::vector<NamedStatement> v;
    return v;
  }();
  return all;
}

}  // namespace korvel::store::db
