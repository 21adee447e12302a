#include "control/bugservice.h"

#include <utility>

#include "base/json.h"
#include "core/bugs/fixed.h"
#include "core/bugs/intake.h"
#include "core/bugs/status.h"
#include "core/service/errors.h"

namespace korvel::control {

namespace {

template <class T>
Result<boost::json::value> asJSON(Result<T> r) {
  if (!r) return Fail(r.error());
  return json::Parse(json::Marshal(*r));
}

class BugService final : public adminapi::BugService {
 public:
  explicit BugService(core::Core& c) : c_(c) {}

  Result<boost::json::value> SubmitBug(const Context& ctx, std::string_view org,
                                       std::string_view user, std::string_view kid,
                                       std::string_view report, std::string_view actor) override {
    Result<core::BugSubmitAnswer> r = core::SubmitBug(c_, ctx, org, user, kid, report, actor);
    if (!r) return Fail(r.error());
    if (r->probe) return boost::json::value(boost::json::object{{"enabled", true}});
    return json::Parse(json::Marshal(r->submitted));
  }
  Result<boost::json::value> ListBugs(const Context& ctx, std::string_view org,
                                      std::string_view user,
                                      const std::vector<std::string>& roles) override {
    return asJSON(core::ListBugs(c_, ctx, org, user, roles));
  }
  Result<boost::json::value> ShowBug(const Context& ctx, std::string_view org, std::string_view id,
                                     std::string_view user,
                                     const std::vector<std::string>& roles) override {
    return asJSON(core::ShowBug(c_, ctx, org, id, user, roles));
  }
  Result<boost::json::value> WithdrawBug(const Context& ctx, std::string_view org,
                                         std::string_view id, std::string_view user,
                                         const std::vector<std::string>& roles,
                                         std::string_view actor) override {
    return asJSON(core::WithdrawBug(c_, ctx, org, id, user, roles, actor));
  }
  Result<boost::json::value> MarkBugFixed(const Context& ctx, std::string_view id,
                                          std::string_view version, std::string_view stage,
                                          std::string_view actor) override {
    return asJSON(core::MarkBugFixed(c_, ctx, id, version, stage, actor));
  }
  Result<boost::json::value> ReleaseBug(const Context& ctx, std::string_view id,
                                        std::string_view actor) override {
    return asJSON(core::ReleaseBug(c_, ctx, id, actor));
  }
  Result<boost::json::value> BugWatchStatus(const Context& ctx, std::string_view since) override {
    return asJSON(core::BugWatchStatus(c_, ctx, since));
  }

 private:
  core::Core& c_;
};

}  // namespace

std::shared_ptr<adminapi::BugService> NewBugService(core::Core& c) {
  return std::make_shared<BugService>(c);
}

}  // namespace korvel::control
