// Feeds outside bytes to the placement document reader and to the edge
// host report and instance counter checks (after a strict decode). They
// must refuse what they cannot read and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/edge_report.h"
#include "protocol/envelope.h"
#include "protocol/placement.h"
#include "protocol/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using namespace korvel::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParsePlacementDoc(text);
  EdgeHostReport report;
  if (DecodeStrict(text, kRequestLimit, &report)) (void)Check(report);
  EdgeInstanceCounters counters;
  if (DecodeStrict(text, kRequestLimit, &counters)) (void)Check(counters);
  return 0;
}
