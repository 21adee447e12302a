// The edge placements' rollout_state and the edge rollouts' state columns
// (text) as the enums of base/rollout_state.h: bound as the stored text, read
// through the one parse, so a row with any other text is an error where it is
// scanned.
#pragma once

#include "base/rollout_state.h"
#include "store/db/enum_text_codec.h"
