// The grants engine's refusal of a grant document by the chain rule.
#pragma once

#include "base/error.h"

namespace korvel::grants {

inline const Error kErrDocRefused = NewError("grants: doc refused");

}  // namespace korvel::grants
