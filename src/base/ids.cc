/*
 * Decides whether a text has the form of an org, device, person or key id, and words the error for
 * one that hasn't. The four form checks are the template arguments of ID, whose Parse runs them
 * before an id is built.
 */
#include "base/ids.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/gotext.h"

namespace korvel::ids {

namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// prefix, then a tail of min to max characters each passing ok.
template <class Ok>
bool Prefixed(std::string_view s, std::string_view prefix, size_t min, size_t max, Ok ok) {
  // The whole text must match, so with a min and max of 26 a "dev_" text has exactly 30
  // characters.
  if (!s.starts_with(prefix)) return false;
  std::string_view tail = s.substr(prefix.size());
  return tail.size() >= min && tail.size() <= max && std::ranges::all_of(tail, ok);
}

bool CrockfordUpper(char c) { return ascii::IsDigit(c) || upper(c); }

}  // namespace

bool OrgForm(std::string_view s) {
  return Prefixed(s, "org_", 1, 64, [](char c) {
    return ascii::IsDigit(c) || ascii::IsLower(c) || upper(c) || c == '_';
  });
}

bool DeviceForm(std::string_view s) { return Prefixed(s, "dev_", 26, 26, CrockfordUpper); }

bool PersonForm(std::string_view s) { return Prefixed(s, "usr_", 26, 26, CrockfordUpper); }

bool KeyForm(std::string_view s) {
  return Prefixed(s, "k", 26, 26,
                  [](char c) { return ascii::IsLower(c) || (c >= '2' && c <= '7'); });
}

Error NotOfForm(std::string_view what, std::string_view s) {
  return Error::New(fmt::format("{} {} isn't of its form", what, Quote(s)));
}

}  // namespace korvel::ids
