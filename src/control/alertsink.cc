#include "control/alertsink.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace korvel::control {

Result<std::shared_ptr<alarm::Sink>> alertSink(const Config& cfg,
                                               const std::function<void(std::string_view)>& log) {
  std::string conn;
  if (cfg.alerts && !cfg.alerts->appinsights_conn_env.empty()) {
    const char* v = std::getenv(cfg.alerts->appinsights_conn_env.c_str());
    conn = v ? v : "";
    if (conn.empty())
      return Fail(fmt::format("alerts: {} is unset", cfg.alerts->appinsights_conn_env));
  }
  Result<std::shared_ptr<alarm::Sink>> sink = alarm::New(conn);
  if (!sink) return Fail(sink.error());
  if (!(*sink)->Remote())
    log("korvel control: alerts go to the log only (no alerts sink configured)\n");
  return sink;
}

}  // namespace korvel::control
