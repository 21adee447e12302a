// One predecessor org's export directory, read and checked against its
// manifest into an Export that everything after it only reads. "Missing
// evidence = fail": a file unlisted, missing, mis-hashed or unparsable ends
// the read. Pure reading; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::importv0 {

// Every error of Read wraps it: "importv0: export: <detail>".
inline const Error kErrExport = NewError("importv0: export");

// A predecessor row: each member's JSON text as written (numbers too).
using Row = std::map<std::string, json::RawJson>;

struct Manifest {
  std::string format;
  std::string exporter_version;
  std::string org_slug;
  Time exported_at{};
  std::string backup_tag;
  std::string import_key_ref;
  std::map<std::string, std::string> files;  // relative name -> lower-case hex SHA-256
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (format, exporter_version, org_slug, exported_at, backup_tag, import_key_ref,
                       files))

struct OrgFile {
  std::string slug;
  std::string cidr;
  int64_t prefixlen = 0;
  std::vector<std::vector<int64_t>> device_bands;
  std::string agent_ring;
  std::string ca_fp;
  Row row;
  json::RawJson policy;
  Row fleet;
};
BOOST_DESCRIBE_STRUCT(OrgFile, (),
                      (slug, cidr, prefixlen, device_bands, agent_ring, ca_fp, row, policy, fleet))

struct DeviceLine {
  Row row;
  std::string staged_cert;  // PEM; empty when the exporter staged none
};
BOOST_DESCRIBE_STRUCT(DeviceLine, (), (row, staged_cert))

struct RowLine {
  Row row;
};
BOOST_DESCRIBE_STRUCT(RowLine, (), (row))

struct Blocklist {
  std::vector<std::string> fingerprints;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Blocklist, (), (fingerprints, updated_at))

struct Catalogs {
  std::map<std::string, json::RawJson> profiles;
  std::map<std::string, json::RawJson> egress;
};
BOOST_DESCRIBE_STRUCT(Catalogs, (), (profiles, egress))

struct Export {
  std::string Dir;
  struct Manifest Manifest;
  std::string ManifestS;  // hex SHA-256 of manifest.json: the export's identity
  OrgFile Org;
  std::vector<DeviceLine> Devices;
  std::vector<RowLine> Names, Sites, NAT, Egress, Infra;
  std::vector<Row> Ledger;
  struct Blocklist Blocklist;
  struct Catalogs Catalogs;
  std::string CAPEM;
  Bytes CAKey;                                // sealed; never opened here
  std::map<std::string, std::string> Served;  // name under served/ -> bytes
};

Result<Export> Read(const std::string& dir);

// The lower-case hex SHA-256 of the bytes.
std::string sha(std::string_view b);
// Whether a manifest name is a clean, relative, slash-separated path.
bool safeName(std::string_view name);

// A member as text: absent or null empty, a string itself, a number as
// written, anything else its JSON text.
std::string str(const Row& row, std::string_view key);
std::string str(const json::RawJson& v);
// A member as a list of texts (a list, or a string holding one; else none).
std::vector<std::string> list(const Row& row, std::string_view key);
// The decimal integers of a list, in order; the rest dropped.
std::vector<int64_t> ints(const std::vector<std::string>& l);
// A row as one JSON object text.
std::string rowJSON(const Row& row);

// One record per non-blank line; "line %d: %w" names the physical line.
// A line over 16 MiB fails.
template <class T>
Status readLines(std::string_view data, std::vector<T>* out);

}  // namespace korvel::importv0

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::importv0::Blocklist);
KORVEL_JSON_EXTERN(Unmarshal, korvel::importv0::Catalogs);
KORVEL_JSON_EXTERN(Unmarshal, korvel::importv0::DeviceLine);
KORVEL_JSON_EXTERN(Unmarshal, korvel::importv0::Manifest);
KORVEL_JSON_EXTERN(Unmarshal, korvel::importv0::OrgFile);
KORVEL_JSON_EXTERN(Unmarshal, korvel::importv0::RowLine);
