// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/stepup/posture.h"
#include "core/stepup/requests.h"
#include "core/stepup/selfserve_limits.h"
#include "core/stepup/stepup.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::core::RequestItem*);
template std::string korvel::json::Marshal(korvel::core::PostureView const&);
template std::string korvel::json::Marshal(korvel::core::RequestItem const&);
template std::string korvel::json::Marshal(korvel::core::RequestText const&);
template std::string korvel::json::Marshal(korvel::core::RequestView const&);
template std::string korvel::json::Marshal(korvel::core::SelfServeLimits const&);
template std::string korvel::json::Marshal(korvel::core::StepUpTicket const&);
