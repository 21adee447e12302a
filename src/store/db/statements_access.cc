#include "store/db/statements.h"

namespace korvel::store::db {

// Every statement of the access group's query files.
const std::vector<NamedStatement>& AccessStatements() {
  static const std::vector<NamedStatement> all = [] {
    std::vector<NamedStatement> v;
    return v;
  }();
  return all;
}

}  // namespace korvel::store::db
