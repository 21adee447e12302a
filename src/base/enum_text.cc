/*
 * Writes texts here, so enum_text.h can leave json::Writer only declared.
 */
#include "base/enum_text.h"

#include <string>

#include "base/json.h"

namespace korvel::enum_text_detail {

void WriteText(json::Writer& w, const std::string& text) { w.String(text); }

}  // namespace korvel::enum_text_detail
