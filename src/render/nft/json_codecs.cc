// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "render/nft/nat64.h"

KORVEL_JSON_INSTANTIATE(FromValue, korvel::render::nft::NAT64Doc);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::render::nft::NAT64Doc);
