/*
 * Turns a site row's texts into prefixes with two ways of failing: siteRanges stops at the first
 * bad text and names the site, while parsePrefixes skips it.
 */
#include "importv0/sites.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace korvel::importv0 {

Result<SiteRead> siteRanges(const Row& row) {
  SiteRead s{.ID = str(row, "RowKey")};
  std::vector<std::string> lans = list(row, "site_lan_cidrs");
  if (lans.empty())
    if (std::string one = str(row, "site_lan_cidr"); !one.empty()) lans = {one};
  for (const std::string& l : lans) {
    auto p = IPPrefix::Parse(l);
    if (!p) return Fail(Error::Prefix(fmt::format("site {}: lan {}", s.ID, Quote(l)), p.error()));
    s.LANs.push_back(*p);
  }
  // An empty column leaves Slice unset and is no error, just as a row without LANs yields an empty
  // list.
  if (std::string slice = str(row, "nat_slice"); !slice.empty()) {
    auto p = IPPrefix::Parse(slice);
    if (!p) return Fail(Error::Prefix(fmt::format("site {}: nat_slice", s.ID), p.error()));
    s.Slice = *p;
  }
  return s;
}

std::vector<IPPrefix> parsePrefixes(const std::vector<std::string>& l) {
  std::vector<IPPrefix> out;
  for (const std::string& t : l)
    if (auto p = IPPrefix::Parse(t)) out.push_back(*p);
  return out;
}

}  // namespace korvel::importv0
