// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "adminclient/wire.h"
#include "base/json_impl.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::adminclient::Response);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::adminclient::SignupTerms);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::adminclient::StepUpTicket);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::adminclient::VerbInfo>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::adminclient::BatchItem>);

KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::adminclient::BatchItem>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::Arg);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::BatchItem);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::BatchResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::LegalText);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::Response);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::StepUpTicket);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::VerbInfo);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::adminclient::Arg>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminclient::Request);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::adminclient::BatchResult>);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::adminclient::Request);
