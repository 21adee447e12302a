// Time zones from the system's zone data (TZif files under /usr/share/
// zoneinfo, or $ZONEINFO): the UTC offset in force at an instant, and the
// instant of a local wall-clock time. A Zone is immutable once made, so
// one may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::jobs {

class Zone {
 public:
  // The named zone: "time: invalid location name" for a name that leaves
  // the zone directory, "unknown time zone <name>" when no TZif file of
  // that name reads.
  static Result<std::shared_ptr<const Zone>> Load(std::string_view name);
  // A zone that is always offset seconds east of UTC.
  static std::shared_ptr<const Zone> Fixed(std::string name, int32_t offset);
  // The zone of a TZif file's bytes.
  static Result<std::shared_ptr<const Zone>> Parse(std::string name, std::string_view data);

  const std::string& Name() const { return name_; }
  // The offset east of UTC at t. Past the file's last transition its last
  // offset holds (the system's files list transitions well ahead).
  std::chrono::seconds Offset(Time t) const;
  // t as a local wall-clock time.
  std::chrono::local_seconds Local(Time t) const;
  // The instant a local wall-clock time names; in a repeated hour the
  // earlier one, in a skipped hour the offset before the change.
  Time At(std::chrono::local_seconds local) const;

 private:
  std::string name_;
  std::vector<int64_t> at_;      // transition instants, Unix seconds, ascending
  std::vector<int32_t> offset_;  // the offset from at_[i] on
  int32_t first_ = 0;            // the offset before the first transition
};

}  // namespace korvel::jobs
