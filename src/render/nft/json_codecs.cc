// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "render/nft/nat64.h"

template korvel::Status korvel::json::FromValue(boost::json::value const&,
                                                korvel::render::nft::NAT64Doc*);
template std::string korvel::json::Marshal(korvel::render::nft::NAT64Doc const&);
