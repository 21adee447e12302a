/*
 * Turns each record into one line and stores it beside its bare message, so that With compares the
 * message alone, and exactly, yet returns whole lines.
 */
#include "dadaze/engine/testing/captured_log.h"

namespace korvel::dadaze::engine::testing {

Logger CapturedLog::logger(Level floor) {
  // The callback holds its own reference to the store, so a logger that outlives its CapturedLog
  // still has somewhere to write.
  std::shared_ptr<Shared> s = s_;
  return Logger(floor, [s](Level l, std::string_view msg, const Fields& fields) {
    std::string line = std::string(LevelName(l)) + " " + std::string(msg);
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    // The line is complete by now; the lock covers only the append.
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(std::string(msg), std::move(line));
  });
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (const auto& [m, l] : s_->lines) out.push_back(l);
  return out;
}

std::vector<std::string> CapturedLog::With(std::string_view msg) const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (const auto& [m, l] : s_->lines)
    if (m == msg) out.push_back(l);
  return out;
}

void CapturedLog::Clear() {
  std::lock_guard lock(s_->mu);
  s_->lines.clear();
}

}  // namespace korvel::dadaze::engine::testing
