// `korvel edge site-node fetch`: asks control which site-node release it
// verified, downloads exactly that release's files into a new folder
// (through a ".partial" sibling that becomes the folder only when every
// check passed), unpacks the two host files from their zips, refuses a
// helper whose stamp isn't control's listing, keeps the store's manifest and
// signatures beside them and writes run-node.cmd. Nothing the store or an
// upstream host sends is trusted beyond what the verified listing says.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "cli/flagset.h"
#include "core/edge/sitenode.h"
#include "releasemanifest/fetcher.h"
#include "releasemanifest/sitenode.h"

namespace korvel::cli {

// The release store and the publisher run-node.cmd names, as shipped.
inline constexpr std::string_view kDefaultReleaseStore = "https://get.korvel.dev";
inline constexpr std::string_view kCodeSigningPublisher = "Korvel Networks";

// The command's result.
struct siteNodeFetched {
  std::string dir;
  std::string version;
  int64_t counter = 0;
  std::string role;
  std::map<std::string, std::string> files;  // name -> lower-case hex SHA-256
  std::string run;
};
BOOST_DESCRIBE_STRUCT(siteNodeFetched, (), (dir, version, counter, role, files, run))

// Where the fetch gets its bytes. Called from the fetching thread only.
class siteNodeIO {
 public:
  virtual ~siteNodeIO() = default;
  // Writes the listed file to path only when it has exactly the listed size
  // and SHA-256.
  virtual Status Download(const Context& ctx, const releasemanifest::SiteNode& sn,
                          std::string_view key, const std::string& path) const = 0;
  // One record file of the release, or none when the store has no such file.
  virtual Result<std::optional<std::string>> Record(const Context& ctx, std::string_view version,
                                                    std::string_view name, size_t limit) const = 0;
  // The upstream hosts the listing's zips may come from.
  virtual const releasemanifest::UpstreamTable& Hosts() const = 0;
};

// The release store through its client.
class storeIO final : public siteNodeIO {
 public:
  explicit storeIO(releasemanifest::Fetcher f) : f_(std::move(f)) {}
  Status Download(const Context& ctx, const releasemanifest::SiteNode& sn, std::string_view key,
                  const std::string& path) const override;
  Result<std::optional<std::string>> Record(const Context& ctx, std::string_view version,
                                            std::string_view name, size_t limit) const override;
  const releasemanifest::UpstreamTable& Hosts() const override;

 private:
  releasemanifest::Fetcher f_;
};

// The fetch into the new folder dir, for org ("" when none was given).
Result<siteNodeFetched> fetchSiteNode(const Context& ctx, const core::SiteNodeShow& view,
                                      const siteNodeIO& io, const NamedOrg& org,
                                      const std::string& dir);

// The only entry of the zip, which must be named file, copied to out
// through its listed size and SHA-256 (out appears only when they match).
Status unzipOne(const std::string& zip, const std::string& file, const std::string& sha256,
                int64_t size, const std::string& out);

// Refuses a helper built with the test hook, unstamped, or stamped for
// anything but the listing; exactly one stamp line is required.
Status checkHelperStamp(const std::string& helper, const core::SiteNodeListing& listing);

// The text of run-node.cmd: 19 lines, each ended by CR LF.
std::string runNodeCmd(const NamedOrg& org, const releasemanifest::SiteNode& sn);

// The words after "edge site-node fetch".
int runSiteNodeFetch(const Words& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::cli::siteNodeFetched);
