/*
 * Builds the error that issuance rules refuse with and turns stored policy rows into a Policy.
 * PolicyFromRows starts from the default Policy and lets each readable row overwrite its part, so
 * a bad row costs only its own setting.
 */
#include "policy/issuance/records.h"

#include <boost/json/value.hpp>

#include "base/gotext.h"
#include "base/json.h"

namespace korvel::policy::issuance {

const Error kErrIssuanceRefused = NewError("issuance: refused");

Error Refuse(std::string code, std::string detail) {
  // Composed first, because the next line moves code and detail away.
  std::string text = "issuance refused: " + code + ": " + detail;
  return korvel::Refuse(kErrIssuanceRefused, std::move(text), {std::move(code), std::move(detail)});
}

Policy PolicyFromRows(const std::vector<PolicyIssuance>& rows) {
  constexpr std::string_view kSuffix = "_lifetime";
  Policy p;
  for (const PolicyIssuance& row : rows) {
    Result<boost::json::value> v = json::Parse(row.value);
    if (!v) continue;
    std::string_view key = row.key;
    if (key.ends_with(kSuffix)) {
      if (!v->is_string()) continue;
      Result<korvel::Duration> d = ParseDuration(std::string_view(v->get_string()));
      if (!d) continue;
      // "edge_lifetime" is stored under "edge". A later row with the same key replaces the earlier
      // value.
      p.Lifetimes[std::string(key.substr(0, key.size() - kSuffix.size()))] = *d;
    } else if (key == "tech_mintable") {
      if (!v->is_array()) continue;
      std::vector<std::string> names;
      bool ok = true;
      for (const boost::json::value& e : v->get_array()) {
        if (!e.is_string()) {
          // One entry that isn't a string discards the whole list, and TechMintable keeps what it
          // had.
          ok = false;
          break;
        }
        names.emplace_back(e.get_string());
      }
      if (ok) p.TechMintable = std::move(names);
    }
  }
  return p;
}

}  // namespace korvel::policy::issuance
