/*
 * Defines the defaults that answer for parts an instance doesn't have, nearly all by refusing with
 * an error. The header only forward-declares the issue, CT entry, rings and releases types, so
 * bodies that need them whole are here, where their headers are included. Refusals that share an
 * Error value can be matched with Is.
 */
#include "jobs/ports.h"

#include "bugintake/github/client.h"
#include "core/service/errors.h"
#include "edge/placement/reconciler.h"
#include "expiry/expiry.h"
#include "releasemanifest/rings.h"

namespace korvel::jobs {
namespace ports {

const Error kErrNoTracker = NewError("jobs: no issue tracker is configured (bug_github)");

}  // namespace ports

namespace {

class noEdgeReleases final : public edge::placement::Releases {
 public:
  Result<std::string> CurrentImage(const Context&) override {
    return Fail(edge::placement::kErrNoReleaseImage);
  }
  // Succeeds, unlike CurrentImage: having no gate to tick must not fail a placement pass.
  Status Tick(const Context&) override { return Ok(); }
};

}  // namespace

std::shared_ptr<edge::placement::Releases> NoEdgeReleases() {
  return std::make_shared<noEdgeReleases>();
}

const Error kErrNoRingsSource = NewError("rings-sync: no release store or root configured");

Result<RolloutProgress> UnbuiltRolloutProgress::Progress(const Context&, store::Tx&,
                                                         std::string_view, Time) const {
  return Fail(core::NotBuilt("the rollout progress"));
}

Result<releasemanifest::RingsFetched> NoRingsFetch::Fetch(const Context&) {
  return Fail(kErrNoRingsSource);
}

// Every tracker call refuses, lookups too: a 0 from FindFiled would say that no issue was filed,
// which nobody has checked.
Result<int64_t> NoBugIssues::Comment(const Context&, int, std::string_view) {
  return Fail(ports::kErrNoTracker);
}
Result<int> NoBugIssues::FileIssue(const Context&, std::string_view, std::string_view,
                                   const std::vector<std::string>&) {
  return Fail(ports::kErrNoTracker);
}
Result<int> NoBugIssues::FindFiled(const Context&, std::string_view, Time) {
  return Fail(ports::kErrNoTracker);
}
Result<github::Issue> NoBugIssues::Issue(const Context&, int) { return Fail(ports::kErrNoTracker); }

Status NoBugRemover::RemoveFiled(const Context&, std::string_view, int) {
  return Fail(ports::kErrNoTracker);
}

Result<Time> NoTLSReader::NotAfter(const Context&, std::string_view) const {
  return Fail("jobs: no TLS dialer");
}

Result<std::vector<expiry::CTEntry>> NoCTSource::Entries(const Context&, std::string_view,
                                                         bool) const {
  return Fail("jobs: no CT source is configured");
}

}  // namespace korvel::jobs
