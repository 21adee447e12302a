// The bug report intake's refusal of a report that still holds a secret.
#pragma once

#include "base/error.h"

namespace korvel::bugreport {

inline const Error kErrReportSecret = NewError("bugreport: the report still carries a secret");

}  // namespace korvel::bugreport
