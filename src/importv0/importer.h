// The import run: one predecessor org's export planned and, unless a dry
// run or a plan with problems, carried out: the org created or found, the
// signer's anchor, CA and certificates, every row in one org transaction,
// and the report stored. A second run of one export changes nothing and
// says so. An Importer keeps no state between calls; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "importv0/export.h"
#include "importv0/plan.h"
#include "importv0/verify.h"
#include "signer/import/records.h"
#include "store/store.h"

namespace korvel::core {
struct Core;
}

namespace korvel::importv0 {

struct CAReport {
  std::string ca_sha;
  std::string key_ref;
  bool existing = false;
  bool escrowed = true;
};
BOOST_DESCRIBE_STRUCT(CAReport, (), (ca_sha, key_ref, existing, escrowed))

struct CertsReport {
  int64_t imported = 0;
  int64_t existing = 0;
  std::map<std::string, std::string> refused;  // device id -> reason
};
BOOST_DESCRIBE_STRUCT(CertsReport, (), (imported, existing, refused))

struct Report {
  bool ok = false;
  std::string mode;  // "import", "dry-run" or "refused"
  std::string org;
  std::string handle;
  std::string slug;
  std::string export_sha;
  bool created = false;
  std::optional<CAReport> ca;
  std::map<std::string, int64_t> counts;
  std::map<std::string, int64_t> changed;
  std::vector<Skip> skipped;
  std::vector<std::string> problems;
  std::vector<BlockEntry> blocklist;
  std::optional<CertsReport> certs;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"org", "ca", "certs"};
};
BOOST_DESCRIBE_STRUCT(Report, (),
                      (ok, mode, org, handle, slug, export_sha, created, ca, counts, changed,
                       skipped, problems, blocklist, certs))

class Importer {
 public:
  explicit Importer(core::Core& c, Clock clock = {}) : core_(c), clock_(std::move(clock)) {}

  // A dry run and a refused plan answer a report and no error; they open
  // no transaction and call no signer. actor empty: "system:import-v0".
  Result<Report> Import(const Context& ctx, const Export& e, std::string_view handle,
                        const std::optional<IPPrefix>& v6, bool dry_run, std::string actor);

  // The seven checks against the org the handle names; every completed run
  // is stored as a "verify" row. The report is filled whenever the checks
  // ran, also beside a failure to store it; an org that was never imported
  // ends with kErrNotV0Import and stores nothing.
  Status Verify(const Context& ctx, const Export& e, std::string_view handle, VerifyReport* report);

  // Everything of one import in the caller's org transaction (tx.OrgID).
  Status writeRows(const Context& ctx, store::Tx& tx, const Export& e, const Plan& p, Report& r,
                   std::string_view actor, const signer::ImportCAResp& ca);

 private:
  Status saveReport(const Context& ctx, std::string_view org, const Report& r);

  core::Core& core_;
  Clock clock_;
};

// The member when it is a JSON number, else the default.
double fleetFloat(const Row& fleet, std::string_view key, double def);

// When the device was last seen by the predecessor, if it says.
std::optional<Time> lastSeen(const Row& row);

// The stored form of a ledger line's issuance path.
std::string issuancePath(std::string_view v0);

}  // namespace korvel::importv0

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::Report);
