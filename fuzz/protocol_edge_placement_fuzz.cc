// Feeds outside bytes to the placement document reader and to the edge
// host report and instance counter checks (after a strict decode). They
// must refuse what they cannot read and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.h"
#include "protocol/edge_report.h"
#include "protocol/envelope.h"
#include "protocol/placement.h"
#include "protocol/strict_json.h"

KORVEL_FUZZ_TARGET(placement) {
  using namespace korvel;
  using namespace korvel::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParsePlacementDoc(text)) fuzz::Reached("placement accepted");
  EdgeHostReport report;
  if (DecodeStrict(text, kRequestLimit, &report) && Check(report))
    fuzz::Reached("edge report accepted");
  EdgeInstanceCounters counters;
  if (DecodeStrict(text, kRequestLimit, &counters)) (void)Check(counters);
  return 0;
}
