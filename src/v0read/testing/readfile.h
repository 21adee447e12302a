// A valid predecessor read file as a JSON tree, for tests to break once:
// two sites (one gateway each), a lighthouse, a NAT row and an egress row,
// and three devices with rules. Counts() recomputes the counts from the
// device list, so a case that adds or changes devices stays consistent.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace korvel::v0read::testing {

// Format 2 unless v1; the v1 file lacks the four format-2 members.
boost::json::object ValidRead(bool v1 = false);

// One device of the builder's shape at address v4.
boost::json::object Device(std::string v4, std::string hostname, std::string status = "active");

// Sets counts.by_status and counts.duplicate_hostnames from the devices.
void Counts(boost::json::object& read);

std::string Text(const boost::json::object& read);

}  // namespace korvel::v0read::testing
