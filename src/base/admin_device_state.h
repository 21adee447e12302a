// An admin device's status as a value: the texts of the admin_devices
// table's status column, read once where a row is read (an unknown text is
// an error there) and written back as the same text wherever the record goes
// out (rows, JSON answers, audit details, messages). Values; safe from any
// thread.
#pragma once

#include <fmt/format.h>

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

namespace json {
class Writer;
}  // namespace json

// Where a person's admin-signing computer stands in an org.
enum class AdminDeviceStatus : uint8_t {
  kPending,
  kApproved,
  kRevoked,
};

// The stored texts "pending", "approved", "revoked" (strings that live as
// long as the program).
const std::string& Text(AdminDeviceStatus s);

inline const Error kErrUnknownAdminDeviceStatus = NewError("unknown admin device status");

// The value of a stored text; kErrUnknownAdminDeviceStatus (wrapped with the
// quoted text) for any other text.
Result<AdminDeviceStatus> ParseAdminDeviceStatus(std::string_view s);

// JSON: the stored text as a string.
void JsonWrite(json::Writer& w, AdminDeviceStatus s);
Status JsonRead(const boost::json::value& v, AdminDeviceStatus& s);

}  // namespace korvel

// fmt prints the stored text, as messages and audit details always have.
template <>
struct fmt::formatter<korvel::AdminDeviceStatus> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(korvel::AdminDeviceStatus s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvel::Text(s), ctx);
  }
};
