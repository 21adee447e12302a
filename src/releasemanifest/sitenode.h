// The site-node form of a release manifest: two image digests, four files
// (two from the release store, two zips from fixed upstream hosts) and two
// host files taken out of the zips; and the anti-rollback check of a
// listing against the listings recorded earlier. Pure functions.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "releasemanifest/manifest.h"

namespace korvel::releasemanifest {

struct FileEntry {
  std::string name;
  std::string sha256;
  int64_t size = 0;
  std::string url;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"url"};
  bool operator==(const FileEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileEntry, (), (name, sha256, size, url))

struct HostFile {
  std::string from;
  std::string file;
  std::string sha256;
  int64_t size = 0;
  bool operator==(const HostFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(HostFile, (), (from, file, sha256, size))

struct SiteNode {
  std::string Version;
  std::string Gateway;
  std::string Nat64;
  std::map<std::string, FileEntry> Files;
  std::map<std::string, HostFile> Host;
};

struct SiteNodeMark {
  int64_t Counter = 0;
  std::string Version;
  std::string Gateway;
  std::string Nat64;
};

// Files key -> allowed hosts; the first host is the only one a listed url
// may name, every host of the row is an allowed redirect target. A key
// without a row is a release-store file.
using UpstreamTable = std::map<std::string, std::vector<std::string>>;
const UpstreamTable& BuiltinUpstream();

inline constexpr int64_t kSmallFileLimit = 1048576;
inline constexpr int64_t kZipLimit = 17179869184;

// The only top-level keys, the product; run by Verify on the raw bytes.
Status siteNodeTopLevel(std::string_view body, const Manifest& m);
Result<SiteNode> SiteNodeOf(const Manifest& m);
// The same with the upstream hosts of a fetcher whose table replaces the
// built-in one.
Result<SiteNode> SiteNodeOf(const Manifest& m, const UpstreamTable& up);
// The two image digests of a site-node manifest; empty for other kinds.
std::pair<std::string, std::string> SiteNodeDigests(const Manifest& m);
Result<bool> CheckSiteNodeMarks(const Manifest& m, const std::vector<SiteNodeMark>& marks);

// The file check of one files entry against an upstream table.
Status checkSiteNodeFile(std::string_view key, const FileEntry& e, const UpstreamTable& up);

// Decodes exactly one JSON value into out with unknown members refused;
// "trailing data" when another value follows.
template <class T>
Status strictJSON(std::string_view text, T* out) {
  size_t end = json::FirstValueEnd(text);
  KORVEL_TRY(json::UnmarshalStrict(text.substr(0, end), out));
  for (char c : text.substr(end))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail("trailing data");
  return Ok();
}

}  // namespace korvel::releasemanifest

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::releasemanifest::FileEntry);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::releasemanifest::HostFile);
KORVEL_JSON_EXTERN(Marshal, korvel::releasemanifest::FileEntry);
KORVEL_JSON_EXTERN(Marshal, korvel::releasemanifest::HostFile);
