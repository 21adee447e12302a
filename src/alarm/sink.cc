#include "alarm/sink.h"

#include <fmt/format.h>

#include "base/log.h"

namespace korvel::alarm {
namespace sink {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Go's %v of a map of strings: "map[a:1 b:2]", keys sorted.
std::string MapText(const Props& props) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : props) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace sink

const Error kErrBadConn = NewError(
    "alarm: the connection string needs InstrumentationKey and an http(s) IngestionEndpoint");
const Error kErrSenderNotBuilt = NewError("alarm: the telemetry sender isn't part of this build");

Result<ConnInfo> ParseConn(std::string_view conn) {
  ConnInfo info;
  std::string_view rest = sink::Trim(conn);
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = sink::Trim(piece.substr(0, eq));
      std::string_view value = sink::Trim(piece.substr(eq + 1));
      if (key == "InstrumentationKey") info.ikey = value;
      if (key == "IngestionEndpoint") info.ingest = value;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (info.ingest.ends_with('/')) info.ingest.pop_back();
  if (info.ikey.empty() ||
      !(info.ingest.starts_with("https://") || info.ingest.starts_with("http://")))
    return Fail(kErrBadConn);
  return info;
}

std::string kindName(std::string_view kind) {
  std::string out;
  bool in_run = false;
  for (char c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out.empty() ? "unknown" : out;
}

void Sink::log(std::string_view line) const {
  if (Logf)
    Logf(line);
  else
    LogLine(line);
}

void Sink::Event(std::string_view name, const Props& props) const {
  log(fmt::format("{} {}", name, sink::MapText(props)));
}

void Sink::Alert(const Context&, std::string_view org, std::string_view kind,
                 std::string_view msg) const {
  Event("korvel.alarm.control." + kindName(kind),
        {{"org", std::string(org)}, {"kind", std::string(kind)}, {"msg", std::string(msg)}});
}

void Sink::Clear(const Context&, std::string_view org, std::string_view kind,
                 std::string_view msg) const {
  Event("korvel.clear.control." + kindName(kind),
        {{"org", std::string(org)}, {"kind", std::string(kind)}, {"msg", std::string(msg)}});
}

void Sink::Notice(const Context&, std::string_view org, std::string_view kind,
                  std::string_view msg) const {
  Event("korvel.notice.control." + kindName(kind),
        {{"org", std::string(org)}, {"kind", std::string(kind)}, {"msg", std::string(msg)}});
}

void Sink::Beat(std::string_view, const Props&) const {
  // Heartbeats only mean something to a remote sink.
}

Result<std::shared_ptr<Sink>> New(std::string_view conn) {
  if (conn.empty()) return std::make_shared<Sink>();
  Result<ConnInfo> info = ParseConn(conn);
  if (!info) return Fail(info.error());
  return Fail(kErrSenderNotBuilt);
}

}  // namespace korvel::alarm
