/*
 * Adapts the admin import verbs to the importv0 calls, passing each the Core it was built with and
 * turning the reports into JSON. Import and Verify first load the export directory through
 * readExport and stop with a null report when it can't be read; the other verbs start from an org
 * id. An ImportAnswer from Verify, Shadow or Handoff can carry a report and an error together, so
 * a caller has to look at both fields. The adapter keeps nothing between calls except the Core
 * reference, so that Core must outlive it.
 */
#include "control/importservice.h"

#include "adminapi/verbs_common.h"
#include "core/service/errors.h"
#include "importv0/export.h"
#include "importv0/handoff.h"
#include "importv0/importer.h"
#include "importv0/legacy_trust.h"
#include "importv0/shadow.h"

namespace korvel::control {

namespace {

// The export directory, or the refusal carrying the reader's text.
Result<importv0::Export> readExport(std::string_view source) {
  auto e = importv0::Read(std::string(source));
  // The text goes in as an argument to "{}" and not as the format itself, so braces in a path or
  // message can't be read as format fields.
  if (!e) return Fail(core::Refusef("{}", e.error().text()));
  return e;
}

class ImportService final : public adminapi::ImportService {
 public:
  explicit ImportService(core::Core& c) : c_(c) {}

  adminapi::ImportAnswer Import(const Context& ctx, std::string_view source,
                                std::string_view handle, const std::optional<IPPrefix>& v6,
                                bool dry_run, std::string_view actor) override {
    auto e = readExport(source);
    if (!e) return {.report = nullptr, .err = Fail(e.error())};
    auto r = importv0::Importer(c_).Import(ctx, *e, handle, v6, dry_run, std::string(actor));
    if (!r) return {.report = nullptr, .err = Fail(r.error())};
    return {.report = adminapi::toJSON(*r), .err = Ok()};
  }
  adminapi::ImportAnswer Verify(const Context& ctx, std::string_view source,
                                std::string_view handle) override {
    auto e = readExport(source);
    if (!e) return {.report = nullptr, .err = Fail(e.error())};
    importv0::VerifyReport r;
    Status st = importv0::Importer(c_).Verify(ctx, *e, handle, &r);
    // A report with at least one check goes back even when st is an error, so the caller can see
    // which checks failed. With no checks there is nothing to show and only st is returned.
    if (r.checks.empty()) return {.report = nullptr, .err = st};
    return {.report = adminapi::toJSON(r), .err = st};
  }
  adminapi::ImportAnswer Shadow(const Context& ctx, const OrgID& org) override {
    importv0::ShadowReport r;
    Status st = importv0::Shadow(ctx, c_, org, &r);
    // An empty org in the report is the sign that the run filled in nothing; otherwise the report
    // travels with st, whether or not st is an error.
    if (r.org.empty()) return {.report = nullptr, .err = st};
    return {.report = adminapi::toJSON(r), .err = st};
  }
  Result<boost::json::value> PrepareLegacy(const Context& ctx, const OrgID& org,
                                           std::span<const uint8_t> root_pub,
                                           const std::vector<std::string>& urls, Time now,
                                           std::string_view actor) override {
    importv0::Prepared p =
        KORVEL_TRY(importv0::PrepareLegacy(ctx, c_, org, root_pub, urls, now, actor));
    return adminapi::toJSON(p);
  }
  Result<int64_t> ImportSigned(const Context& ctx, const OrgID& org, std::string_view envelope,
                               Time now, std::string_view actor) override {
    return importv0::ImportSigned(ctx, c_, org, AsBytes(envelope), now, actor);
  }
  adminapi::ImportAnswer Handoff(const Context& ctx, const OrgID& org, std::string_view cohort,
                                 bool allow_pending, bool cancel, std::string_view actor) override {
    importv0::HandoffReport r;
    Status st = importv0::Handoff(ctx, c_, org, cohort, allow_pending, cancel, actor, &r);
    // Unlike Verify and Shadow, the report is returned whatever st says, even if the hand-off
    // failed before adding to it.
    return {.report = adminapi::toJSON(r), .err = st};
  }

 private:
  core::Core& c_;
};

}  // namespace

std::shared_ptr<adminapi::ImportService> NewImportService(core::Core& c) {
  return std::make_shared<ImportService>(c);
}

}  // namespace korvel::control
