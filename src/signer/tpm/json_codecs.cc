// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/reseal.h"

template korvel::Status korvel::json::FromValue(boost::json::value const&, korvel::signer::PCRMap*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::kekMeta*);
template std::string korvel::json::Marshal(korvel::signer::PCRMap const&);
template std::string korvel::json::Marshal(korvel::signer::kekMeta const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::ResealBundle*);
template std::string korvel::json::Marshal(korvel::signer::ResealRequest const&);
