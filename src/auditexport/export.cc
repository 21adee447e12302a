/*
 * Turns audit rows into JSON Lines in a buffer, passes it on in blocks and ends the file with a
 * manifest kept up to date row by row. The export loop adds pages until one names no next id, then
 * compares the totals with control's span before closing, so a mismatch leaves the file without a
 * manifest.
 */
#include "auditexport/export.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"

namespace korvel::auditexport {

Writer::Writer(Output out, std::string org_id, std::string since, std::string until)
    : out_(std::move(out)) {
  m_.format = std::string(kFormat);
  m_.org_id = std::move(org_id);
  m_.since = std::move(since);
  m_.until = std::move(until);
  m_.retention = std::string(kRetention);
  buf_.reserve(2 * kBlock);
}

Status Writer::flush() {
  if (buf_.empty()) return Ok();
  Status st = out_(buf_);
  // Cleared on failure too; the kept error stops later calls, so no block is sent twice.
  buf_.clear();
  if (!st) err_ = st.error();
  return st;
}

Status Writer::Add(const Row& row) {
  if (err_) return Fail(*err_);
  // A first row may have any id; after it, an equal id is refused like a lower one.
  if (m_.rows > 0 && row.id <= m_.last_id) {
    err_ = Error::New(
        fmt::format("audit export: row {} after row {}: not oldest first", row.id, m_.last_id));
    return Fail(*err_);
  }
  if (m_.rows == 0) {
    m_.first_id = row.id;
    m_.first_prev_hash = row.prev_hash;
  }
  m_.rows++;
  m_.last_id = row.id;
  m_.last_hash = row.hash;
  buf_ += json::Marshal(row);
  buf_ += '\n';
  if (buf_.size() >= kBlock) return flush();
  return Ok();
}

Result<Manifest> Writer::Close(Time now) {
  if (err_) return Fail(*err_);
  m_.exported_at = FormatRFC3339(now);
  buf_ += json::Marshal(m_);
  buf_ += '\n';
  KORVEL_TRY(flush());
  return m_;
}

Result<Manifest> Export(Output out, std::string since, std::string until, const PageFunc& page,
                        const SpanFunc& span, const std::function<Time()>& now) {
  Page p = KORVEL_TRY(page(0));
  Writer w(std::move(out), p.org_id, std::move(since), std::move(until));
  for (;;) {
    for (const Row& r : p.rows) KORVEL_TRY(w.Add(r));
    if (p.next == 0) break;
    p = KORVEL_TRY(page(p.next));
  }
  Span s = KORVEL_TRY(span());
  w.manifest().checkpoints = s.checkpoints;
  // Must come before Close, which writes the manifest line.
  if (Status st = Match(w.manifest(), s); !st)
    return Fail(Error::Wrapped(
        "the rows exported don't match control's chain: " + st.error().text(), st.error()));
  return w.Close(now());
}

}  // namespace korvel::auditexport
