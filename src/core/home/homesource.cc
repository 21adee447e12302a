/*
 * Settles which approval source an instance goes by: the stored word counts while the audit stamp
 * equals the running build, and "db" stands in otherwise. The reader caches that answer, a wrapper
 * puts it in front of a home federation, and the setter changes the stored word under the same
 * rule. A HomeSource call goes through the wrapper to the function it holds and on to the reader,
 * whose state is shared by all copies of that function. The setter doesn't touch that state, so a
 * reader with a fresh value answers the old word until its 15 s are over.
 */
#include "core/home/homesource.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "core/service/audit.h"
#include "protocol/home_statement.h"
#include "store/conn.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The bound is strict: a value 14.9 s old is answered again, one exactly 15 s old is read anew.
constexpr auto kSourceFresh = std::chrono::seconds(15);

struct sourceSwitchDetail {
  std::string build;
  std::string audit_clean;
  std::string to;
};
// Boost.Describe sees just the members listed here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(sourceSwitchDetail, (), (build, audit_clean, to))

Error noInstanceRow() { return Error::New("no instance row (run control once first)"); }

// Forwards every call to the inner federation except HomeSource.
class sourcedHome : public ports::HomeFederation {
 public:
  // source must hold a callable: HomeSource calls it unchecked, and an empty std::function throws.
  sourcedHome(std::shared_ptr<const ports::HomeFederation> inner,
              std::function<std::string(const Context&)> source)
      : inner_(std::move(inner)), source_(std::move(source)) {}

  const ports::SignedHomes* Signed() const override { return inner_->Signed(); }
  Result<CarriedAnswer> HomeCarried(const Context& ctx, const HomeAsk& ask,
                                    std::span<const uint8_t> statement,
                                    std::span<const uint8_t> trust) const override {
    return inner_->HomeCarried(ctx, ask, statement, trust);
  }
  Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, const OrgID& org,
                                                  const OrgID& home) const override {
    return inner_->HomePolicy(ctx, org, home);
  }
  Status HomeAskable(const Context& ctx, const OrgID& home) const override {
    return inner_->HomeAskable(ctx, home);
  }
  std::string HomeSource(const Context& ctx) const override { return source_(ctx); }
  Result<HomeAnswer> HomeVisit(const Context& ctx, const HomeVisitAsk& ask) const override {
    return inner_->HomeVisit(ctx, ask);
  }
  const ports::VisitVouchers* Vouchers() const override { return inner_->Vouchers(); }
  Result<HomeStatementAnswer> HomeStatement(const Context& ctx, const OrgID& org,
                                            const PersonID& user, const KeyID& kid) const override {
    return inner_->HomeStatement(ctx, org, user, kid);
  }

 private:
  // The private overrides go through inner's public entry points, whose names begin with a
  // capital, not through its overrides of the same name.
  void homeNotice(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                  const std::optional<PersonID>& sub) const override {
    inner_->HomeNotice(ctx, home, kid, sub);
  }
  Status purgeNotices(const Context& ctx, const OrgID& org) const override {
    return inner_->PurgeNotices(ctx, org);
  }
  Result<RevokedGrants> revokeGrants(const Context& ctx, const OrgID& org) const override {
    return inner_->RevokeGrants(ctx, org);
  }

  std::shared_ptr<const ports::HomeFederation> inner_;
  std::function<std::string(const Context&)> source_;
};

// The reader's state: the last value settled on and when it was read.
struct sourceReader {
  std::shared_ptr<store::Store> db;
  std::string build;
  Mutex mu;
  // Empty until a read has succeeded, which is what makes the first call go to the database.
  std::optional<std::chrono::system_clock::time_point> read_at GUARDED_BY(mu);
  std::string value GUARDED_BY(mu) = "db";

  std::string operator()(const Context& ctx) {
    // Held across the database read: callers arriving meanwhile wait, then find the value fresh
    // instead of each sending a query.
    MutexLock lock(mu);
    auto now = std::chrono::system_clock::now();
    if (read_at && now - *read_at < kSourceFresh) return value;
    store::db::GetHomeApprovalSourceRow row;
    // Without a store this yields an error instead of a null dereference, and takes the same path
    // as a failed read.
    Status st = db ? db->InInstanceRead(ctx,
                                        [&](store::Tx& tx) -> Status {
                                          row =
                                              KORVEL_TRY(store::db::GetHomeApprovalSource(ctx, tx));
                                          return Ok();
                                        })
                   : Fail(Error::New("no store"));
    // read_at isn't moved here, so the freshness test can't hide the failure from the next call.
    if (!st) {
      LogRecord("WARN", "home approval source: read failed, keeping the last",
                {{"source", value}, {"err", st.error().text()}});
      return value;
    }
    value = HomeSourceOf(row.home_approval_source, row.home_audit_clean, build);
    // The clock is read again because the query takes time: after a 3 s read the value still gets
    // its full 15 s, not 12.
    read_at = std::chrono::system_clock::now();
    return value;
  }
};

}  // namespace

std::string HomeSourceOf(std::string_view source, std::string_view audit_clean,
                         std::string_view build) {
  // Stamp "b1" on build "b2" gives "db" even if "signed" is stored. The emptiness test matters
  // when build is empty too: two empty strings would otherwise count as a clean audit.
  if ((source == "signed" || source == "carried") && !audit_clean.empty() && audit_clean == build)
    return std::string(source);
  return "db";
}

Status CheckHomeSourceWord(std::string_view source) {
  if (source == "db" || source == "signed" || source == "carried") return Ok();
  return Fail(Error::New(
      fmt::format("home_approval_source is db, signed or carried, not {}", Quote(source))));
}

std::function<std::string(const Context&)> InstanceHomeSource(const Core& c, std::string build) {
  auto r = std::make_shared<sourceReader>();
  r->db = c.DB;
  r->build = std::move(build);
  // std::function copies its callable; capturing the shared pointer gives every copy the same
  // cache and mutex.
  return [r](const Context& ctx) { return (*r)(ctx); };
}

std::shared_ptr<const ports::HomeFederation> WithHomeSource(
    std::shared_ptr<const ports::HomeFederation> inner,
    std::function<std::string(const Context&)> source) {
  return std::make_shared<sourcedHome>(std::move(inner), std::move(source));
}

Status SetHomeApprovalSource(const Context& ctx, const store::Store& db, std::string_view source,
                             std::string_view build) {
  // Checked first, because HomeSourceOf turns an unknown word into "db" and the test below would
  // then report a missing audit instead of a bad word.
  KORVEL_TRY(CheckHomeSourceWord(source));
  return db.InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<store::db::GetHomeApprovalSourceRow> got = store::db::LockHomeApprovalSource(ctx, tx);
    if (!got && Is(got.error(), store::kErrNoRows)) return Fail(noInstanceRow());
    store::db::GetHomeApprovalSourceRow row = KORVEL_TRY(std::move(got));
    // Asks what would count if source were stored. "db" is exempt, so going back to it needs no
    // audit.
    if (source != "db" && HomeSourceOf(source, row.home_audit_clean, build) != source)
      return Fail(kErrHomeAuditFirst);
    int64_t n = KORVEL_TRY(store::db::SetHomeApprovalSource(ctx, tx, std::string(source)));
    if (n == 0) return Fail(noInstanceRow());
    // This switch decides for every org: it leaves the same trace as the
    // audited one of the admin API.
    return writeInstanceAudit(ctx, tx, "operator:local", "home-approval.source", source,
                              sourceSwitchDetail{.build = std::string(build),
                                                 .audit_clean = row.home_audit_clean,
                                                 .to = std::string(source)});
  });
}

}  // namespace korvel::core
