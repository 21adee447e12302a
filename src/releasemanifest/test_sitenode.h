// A valid site-node manifest as a parsed JSON object, for tests to bend.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "releasemanifest/test_store.h"

namespace korvel::releasemanifest::testing {

// The default letters differ because equal gateway and NAT64 digests are refused. Pass hex letters
// to keep the manifest valid. The object is returned by value, so a test may change it freely.
inline boost::json::object SiteNodeJson(std::string_view version = "1.2.3", int64_t counter = 3,
                                        char gw = 'a', char nat = 'b') {
  // An empty url leaves the member out altogether, since a release-store file such as the readme
  // may carry none.
  auto entry = [](std::string name, int64_t size, std::string url = "") {
    boost::json::object e{{"name", name}, {"sha256", std::string(64, 'c')}, {"size", size}};
    if (!url.empty()) e["url"] = url;
    return e;
  };
  // Some values depend on each other: a url ends in its entry's name, and "from" under "host"
  // names a key of "files". Change them together.
  return boost::json::object{
      {"product", "korvel-site-node"},
      {"kind", "korvel-site-node"},
      {"version", version},
      {"counter", counter},
      {"images", {{"korvel-gateway", Digest(gw)}, {"korvel-nat64", Digest(nat)}}},
      {"files",
       {{"helper", entry("New-KorvelSiteNode.ps1", 100)},
        {"readme", entry("README.md", 100)},
        {"fcos-base-zip",
         entry("fcos.zip", 1000, "https://builds.coreos.fedoraproject.org/x/fcos.zip")},
        {"kvpctl-zip",
         entry("kvpctl.zip", 1000, "https://github.com/o/r/releases/download/v1/kvpctl.zip")}}},
      {"host",
       {{"fcos_base",
         {{"from", "fcos-base-zip"},
          {"file", "fcos.vhdx"},
          {"sha256", std::string(64, 'd')},
          {"size", 5}}},
        {"kvpctl",
         {{"from", "kvpctl-zip"},
          {"file", "kvpctl.exe"},
          {"sha256", std::string(64, 'e')},
          {"size", 5}}}}}};
}

}  // namespace korvel::releasemanifest::testing
