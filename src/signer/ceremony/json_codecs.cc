// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/ceremony/files.h"

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                struct korvel::signer::ImportRequest*);
template std::string korvel::json::Marshal(struct korvel::signer::ImportBundle const&);
template std::string korvel::json::Marshal(struct korvel::signer::ImportRequest const&);
