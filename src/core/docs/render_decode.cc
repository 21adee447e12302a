/*
 * Reads the agent report and the node image setting, and answers with an empty value where they
 * can't be used, so callers apply their own defaults, as body does for the adapter name.
 */
#include "core/docs/render_decode.h"

#include "protocol/documents.h"
#include "protocol/layout.h"

namespace korvel::core {

protocol::AgentInfo agentReport(const json::RawJson& agent) {
  protocol::AgentInfo out;
  // Returning a new report drops fields that a failed decode may already have filled.
  if (agent.text.empty() || !json::Unmarshal(agent.text, &out)) return {};
  return out;
}

reportedLayout ReportedLayout(std::string_view kind, const protocol::AgentInfo& report) {
  // The check covers the report as a whole, so one failure discards both the paths and the adapter
  // name.
  if (!protocol::CheckLayout(report, kind)) return {};
  reportedLayout out{.TunDev = report.tun_dev};
  if (report.pki)
    out.PKI = render::profile::PKIPaths{
        .ca = report.pki->ca, .cert = report.pki->cert, .key = report.pki->key};
  return out;
}

std::string renderPlatform(const protocol::AgentInfo& report) {
  if (report.os == "linux" || report.os == "android" || report.os == "windows") return report.os;
  return "";
}

std::optional<std::string> nodeDocContent(const SettingsMap& settings) {
  auto it = settings.find("site_node_image");
  if (it == settings.end()) return std::nullopt;
  std::string image;
  if (!json::Unmarshal(it->second, &image) || !protocol::ValidImageDigest(image))
    return std::nullopt;
  return json::Marshal(protocol::NodeDoc{.v = 1, .image = image});
}

}  // namespace korvel::core
