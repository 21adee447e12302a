// The intake re-scan at control: a submitted report decoded strictly,
// checked against the client's limits, refused while a fresh redactor still
// finds a secret, pre-filtered anew, stripped of hidden characters and
// re-measured.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bugreport/report.h"

namespace korvel::bugreport {

struct Arrived {
  bugreport::Report report;
  std::string json;
  bool needs_person = false;
  int64_t hidden = 0;
};

Result<Arrived> Rescan(std::string_view bytes);

// The strict decoder of a report's JSON (unknown members refused except
// inside "diag").
Result<Report> DecodeReport(const redact::Value& v);

}  // namespace korvel::bugreport
