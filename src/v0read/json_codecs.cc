// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "v0read/diff.h"
#include "v0read/parity.h"
#include "v0read/read.h"

template std::string korvel::json::Marshal(korvel::v0read::DeviceDiff const&);
template std::string korvel::json::Marshal(korvel::v0read::Port const&);
template std::string korvel::json::Marshal(korvel::v0read::ReachMap const&);
template std::string korvel::json::Marshal(korvel::v0read::Read const&);
template std::string korvel::json::Marshal(struct korvel::v0read::InfraParity const&);
