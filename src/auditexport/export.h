// The audit export file: rows as JSON Lines, oldest first, closed by one
// manifest line. The writer and the export loop know nothing of the admin
// API (the caller gives the functions that fetch pages and control's
// summary); Verify proves a file offline and Match compares its summary
// with control's. A Writer belongs to one export on one thread; Verify and
// Match are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auditexport/page.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::auditexport {

// Where the writer's bytes go, one buffered block at a time.
using Output = std::function<Status(std::string_view)>;

// The writer of one export file: rows, then the manifest. The first error
// sticks: every later call returns it and writes nothing.
class Writer {
 public:
  static constexpr size_t kBlock = 4096;

  // The manifest starts with the format, the three given, the retention
  // sentence and an empty checkpoint list.
  Writer(Output out, std::string org_id, std::string since, std::string until);

  // Appends one row line; rows must come in rising id order.
  Status Add(const Row& row);
  // Writes the manifest line stamped with now and flushes; returns the
  // manifest as built and the first error.
  Result<Manifest> Close(Time now);

  Manifest& manifest() { return m_; }

 private:
  Status flush();

  Output out_;
  Manifest m_;
  std::string buf_;
  std::optional<Error> err_;
};

// The id to continue after (0 first) to one page.
using PageFunc = std::function<Result<Page>(int64_t after)>;
// Control's summary of the same window.
using SpanFunc = std::function<Result<Span>()>;

// Pages through the rows into out, takes control's checkpoints from the
// span, refuses a file whose summary isn't control's and closes it with
// now. A failed export returns no manifest; what it wrote stays in out.
Result<Manifest> Export(Output out, std::string since, std::string until, const PageFunc& page,
                        const SpanFunc& span, const std::function<Time()>& now);

// The file's manifest when content holds an unbroken, unaltered run of the
// chain with the ends and checkpoints the manifest names; else the first
// fault. A line longer than kMaxLine is a fault.
inline constexpr size_t kMaxLine = 16u << 20;
Result<Manifest> Verify(std::string_view content);

// Ok when the manifest's summary is control's span; else the first
// difference.
Status Match(const Manifest& m, const Span& s);

}  // namespace korvel::auditexport
