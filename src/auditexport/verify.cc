/*
 * Checks an export file from its text alone and compares its manifest with a span of control's
 * chain. Verify splits the text into lines, takes the last as the manifest and walks the rows
 * before it, recomputing each hash from the one before. Match reads only the manifest, not the
 * rows, so it belongs after a Verify that succeeded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "auditexport/export.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"

namespace korvel::auditexport {

namespace verify {

// The non-empty lines of content, a carriage return before each line feed
// dropped.
Result<std::vector<std::string_view>> keptLines(std::string_view content) {
  // The views point into content, so the caller's text must outlive the list.
  std::vector<std::string_view> out;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A last line without a line feed still counts as a line; clearing content then ends the loop.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured after the carriage return is dropped. The number reported counts kept lines, so
    // blank ones before it aren't included.
    if (line.size() > kMaxLine)
      return Fail(
          fmt::format("audit export: line {} is longer than {} bytes", out.size() + 1, kMaxLine));
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One checked row: its id and hash text, kept for the checkpoints.
struct Seen {
  int64_t id;
  std::array<char, 64> hash;
};

// Gives, for example, [{1 ab} {5 cd}], and [] for an empty list.
std::string listText(const std::vector<Checkpoint>& cps) {
  std::string out = "[";
  for (size_t i = 0; i < cps.size(); i++)
    out += fmt::format("{}{{{} {}}}", i ? " " : "", cps[i].id, cps[i].hash);
  return out + "]";
}

template <class T>
Status differ(std::string_view field, const T& file, const T& control) {
  if (file == control) return Ok();
  return Fail(
      fmt::format("audit export: {}: the file has {}, control's chain {}", field, file, control));
}

}  // namespace verify

Result<Manifest> Verify(std::string_view content) {
  std::vector<std::string_view> lines = KORVEL_TRY(verify::keptLines(content));
  if (lines.empty()) return Fail("audit export: empty file");

  Manifest m;
  if (!json::Unmarshal(lines.back(), &m) || m.format != kFormat)
    return Fail(fmt::format("audit export: the last line isn't a {} manifest", kFormat));
  // The manifest is the last line, so 5 kept lines mean 4 rows, and a lone manifest means 0.
  const int64_t n = static_cast<int64_t>(lines.size()) - 1;
  if (n != m.rows)
    return Fail(fmt::format("audit export: {} rows, the manifest says {}", n, m.rows));

  std::vector<verify::Seen> seen;
  seen.reserve(static_cast<size_t>(n));
  // Holds the hash of the row before; it isn't read until the first row has set it.
  Digest last{};
  int64_t last_id = 0;
  for (int64_t i = 0; i < n; i++) {
    Row r;
    if (Status st = json::Unmarshal(lines[static_cast<size_t>(i)], &r); !st)
      return Fail(Error::Wrapped(fmt::format("audit export: line {}: {}", i + 1, st.error().text()),
                                 st.error()));
    std::optional<Bytes> prev = HexDecode(r.prev_hash);
    std::optional<Bytes> hash = HexDecode(r.hash);
    Result<NanoTime> ts = ParseRFC3339Nano(r.ts);
    // All faults of a row's hashes and time are gathered, so one error names them together.
    std::vector<Error> bad;
    if (!prev) bad.push_back(Error::New("prev_hash " + Quote(r.prev_hash) + " isn't hex"));
    if (!hash) bad.push_back(Error::New("hash " + Quote(r.hash) + " isn't hex"));
    if (!ts) bad.push_back(ts.error());
    if (!bad.empty()) {
      Error joined = Error::Join(std::move(bad));
      return Fail(
          Error::Wrapped(fmt::format("audit export: row {}: {}", r.id, joined.text()), joined));
    }
    // The first row has no predecessor in the file, so its link is checked against the manifest
    // instead.
    if (i == 0) {
      if (r.prev_hash != m.first_prev_hash)
        return Fail(fmt::format(
            "audit export: row {}'s prev_hash isn't the manifest's first_prev_hash", r.id));
    } else {
      // Gaps are allowed: 5 then 9 passes, 5 then 5 fails. A row taken out is caught by the link
      // below: without row 3, row 4's prev_hash doesn't equal row 2's hash.
      if (r.id <= last_id)
        return Fail(fmt::format("audit export: row {} after row {}: ids must rise", r.id, last_id));
      if (!std::ranges::equal(*prev, last))
        return Fail(fmt::format(
            "audit export: chain broken at row {} (a row before it is missing or changed)", r.id));
    }
    // The org comes from the manifest, so a changed org_id there fails at the first row.
    Digest want = Hash(*prev, m.org_id, *ts, r.actor, r.verb, r.subject, r.detail);
    if (!std::ranges::equal(*hash, want))
      return Fail(fmt::format("audit export: row {} was altered", r.id));
    verify::Seen s{.id = r.id, .hash = {}};
    std::ranges::copy(r.hash, s.hash.begin());  // 64 characters: it decoded to a hash
    seen.push_back(s);
    last = want;
    last_id = r.id;
  }

  if (n == 0) {
    if (!m.first_prev_hash.empty() || !m.last_hash.empty() || !m.checkpoints.empty())
      return Fail("audit export: an empty file names hashes or checkpoints");
  } else if (m.last_hash != HexEncode(last)) {
    return Fail("audit export: the last row's hash isn't the manifest's last_hash");
  }

  // The ids were made to rise above, so seen is sorted and can be searched by halves.
  for (const Checkpoint& cp : m.checkpoints) {
    auto it = std::ranges::lower_bound(seen, cp.id, {}, &verify::Seen::id);
    // The search stops at the first id not below the checkpoint's. With ids 1, 5 and 9, checkpoint
    // 6 lands on 9 and fails the id test, while 10 lands on the end, which must be tested before
    // it is read.
    if (it == seen.end() || it->id != cp.id ||
        std::string_view(it->hash.data(), it->hash.size()) != cp.hash)
      return Fail(
          fmt::format("audit export: checkpoint {} isn't a row of the file with that hash", cp.id));
  }
  return m;
}

Status Match(const Manifest& m, const Span& s) {
  // The first difference returns, so the order of these lines decides which one is reported.
  KORVEL_TRY(verify::differ("org", m.org_id, s.org_id));
  KORVEL_TRY(verify::differ("rows", m.rows, s.rows));
  KORVEL_TRY(verify::differ("first id", m.first_id, s.first_id));
  KORVEL_TRY(verify::differ("last id", m.last_id, s.last_id));
  KORVEL_TRY(verify::differ("first prev_hash", m.first_prev_hash, s.first_prev_hash));
  KORVEL_TRY(verify::differ("last hash", m.last_hash, s.last_hash));
  // Lists are equal only with the same checkpoints in the same order.
  if (m.checkpoints != s.checkpoints)
    return Fail(fmt::format("audit export: checkpoints: the file has {}, control's chain {}",
                            verify::listText(m.checkpoints), verify::listText(s.checkpoints)));
  return Ok();
}

}  // namespace korvel::auditexport
