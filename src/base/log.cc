#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvel {
namespace {

// Constant-initialised, so a log line written during static start-up finds
// it ready.
constinit Mutex g_log_mu;
LogSink g_sink GUARDED_BY(g_log_mu) = nullptr;
void* g_sink_arg GUARDED_BY(g_log_mu) = nullptr;

std::string Stamp() {
  const CivilTime c = Civil(Now());
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// One line goes out in one write, so lines of concurrent writers (even of
// other processes sharing the descriptor) never interleave.
void Emit(std::string line) {
  MutexLock lock(g_log_mu);
  if (g_sink != nullptr) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    g_sink(g_sink_arg, line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Keys and values are written bare unless they are empty or hold a blank,
// "=", a double quote, a control character or anything not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == ' ' || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    auto [r, width] = detail::DecodeRune(s, i);
    if (r == 0xFFFD || !detail::IsPrintRune(r)) return true;
    i += width;
  }
  return false;
}

void AppendAttrText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

void LogLine(std::string_view msg) {
  std::string line = Stamp();
  line += msg;
  if (line.back() != '\n') line.push_back('\n');
  Emit(std::move(line));
}

void LogRecord(std::string_view level, std::string_view msg,
               const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string line(level);
  line.push_back(' ');
  line += msg;
  for (const auto& [k, v] : attrs) {
    line.push_back(' ');
    AppendAttrText(line, k);
    line.push_back('=');
    AppendAttrText(line, v);
  }
  LogLine(line);
}

void SetLogSink(LogSink sink, void* arg) {
  MutexLock lock(g_log_mu);
  g_sink = sink;
  g_sink_arg = arg;
}

}  // namespace korvel
