// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "grants/doc.h"
#include "grants/fed.h"
#include "grants/records.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::grants::Denied);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::grants::Info);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::grants::Doc);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::grants::FedReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::grants::HomeResp);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::grants::Port>);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::grants::FedReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::grants::FedResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::grants::HomeResp);
