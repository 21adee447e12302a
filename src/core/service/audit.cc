/*
 * Writes, checks and summarises each org's hash-chained audit log, and inserts the instance's
 * unchained lines. AuditJSON decorates the detail from the context at once but leaves the write to
 * the transaction's last steps, where writeLine locks the chain, reads its head and inserts the
 * next line. VerifyAudit recomputes the same hash over the stored rows, so the fields and their
 * order must stay alike in both. A chain that was dropped is refused before VerifyAudit or
 * ReadAudit reads any line.
 */
#include "core/service/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <set>
#include <utility>

#include "base/sha256.h"
#include "core/service/errors.h"
#include "store/db/audit.h"
#include "store/db/audit_chain.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace {

// The context's change request id, under its own type.
struct requestKey {
  std::string id;
};

// The detail as an object, or none when it is not one.
std::optional<boost::json::object> AsObject(std::string_view detail) {
  Result<boost::json::value> v = json::Parse(detail);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Cuts toward zero: 90.9 seconds gives 90.
int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One line's write, run among the transaction's last steps.
Status writeLine(const Context& ctx, store::Tx& tx, const std::string& actor,
                 const std::string& verb, const std::string& subject, const std::string& detail) {
  // A chained line needs an org; lines without one go through writeInstanceAuditJSON.
  if (tx.OrgText().empty()) return Fail(store::kErrNoOrg);
  // The lock comes before the head is read, or two transactions could both chain to the same line.
  // A second line in the same transaction finds it already held.
  if (!tx.auditLocked()) KORVEL_TRY(tx.LockAudit(ctx));
  // The detail goes through the database along with the head read. The text that comes back is
  // both hashed and stored, not the argument, because VerifyAudit hashes the detail as read from
  // the row.
  store::db::AuditHeadAndDetailRow head =
      KORVEL_TRY(store::db::AuditHeadAndDetail(ctx, tx, {.org_id = tx.OrgID, .detail = detail}));
  // The system clock, at the column's precision, so the stored time hashes
  // the same when it is read back.
  Time ts = korvel::Now();
  // An org's first line has no head: it is hashed over empty bytes and stores a null prev_hash,
  // which VerifyAudit also reads as empty. This is a copy because head.hash is moved into the row
  // below.
  Bytes prev = head.hash.value_or(Bytes{});
  Digest h = auditexport::Hash(prev, tx.OrgText(), ts, actor, verb, subject, head.detail);
  KORVEL_TRY(store::db::InsertAudit(ctx, tx,
                                    {.org_id = tx.OrgText(),
                                     .ts = ts,
                                     .actor = actor,
                                     .verb = verb,
                                     .subject = subject,
                                     .detail = {std::move(head.detail)},
                                     .prev_hash = std::move(head.hash),
                                     .hash = Bytes(h.begin(), h.end())}));
  return Ok();
}

}  // namespace

// --- decorations ------------------------------------------------------------------

Context WithRequest(const Context& ctx, std::string request_id) {
  return ctx.WithValue(requestKey{std::move(request_id)});
}
Context WithBatchItem(const Context& ctx, batchItem item) { return ctx.WithValue(std::move(item)); }
Context WithWindow(const Context& ctx, Window w) { return ctx.WithValue(std::move(w)); }

// Points into the value the context holds, so use it only while that context lives.
const std::string* RequestOf(const Context& ctx) {
  const requestKey* k = ctx.Value<requestKey>();
  return k ? &k->id : nullptr;
}
const batchItem* BatchItemOf(const Context& ctx) { return ctx.Value<batchItem>(); }
const Window* WindowOf(const Context& ctx) { return ctx.Value<Window>(); }

// With id "r1", the detail [1,2] becomes {"value":[1,2],"request":"r1"}. Text that isn't JSON at
// all is kept as a JSON string under "value", so the line is still written.
std::string withRequest(const Context& ctx, std::string detail) {
  const std::string* id = RequestOf(ctx);
  if (!id || id->empty()) return detail;
  boost::json::object obj;
  if (std::optional<boost::json::object> o = AsObject(detail)) {
    // The caller's own "request" wins, and the text is returned as it came, not encoded again.
    if (o->contains("request")) return detail;
    obj = std::move(*o);
  } else {
    Result<boost::json::value> v = json::Parse(detail);
    obj["value"] = v ? std::move(*v) : boost::json::value(detail);
  }
  obj["request"] = *id;
  return json::Marshal(boost::json::value(std::move(obj)));
}

std::string withBatchItem(const Context& ctx, std::string detail) {
  const batchItem* item = BatchItemOf(ctx);
  if (!item) return detail;
  // Only an object can take the members. Members of the same name are overwritten, unlike in
  // withRequest.
  std::optional<boost::json::object> obj = AsObject(detail);
  if (!obj) return detail;
  (*obj)["stepup_ticket"] = item->Ticket;
  (*obj)["stepup_idx"] = item->Idx;
  return json::Marshal(boost::json::value(std::move(*obj)));
}

std::string withWindow(const Context& ctx, std::string detail) {
  const Window* w = WindowOf(ctx);
  if (!w) return detail;
  std::optional<boost::json::object> obj = AsObject(detail);
  if (!obj) return detail;
  // The line gets a fingerprint in place of the credential id: the first 8 bytes of its SHA-256,
  // as 16 hex digits.
  Digest fp = Sha256(w->Cred);
  (*obj)["via"] = "window";
  (*obj)["passkey_age_s"] = WholeSeconds(w->Age);
  (*obj)["window_s"] = WholeSeconds(w->Length);
  (*obj)["passkey_fp"] = HexEncode(std::span<const uint8_t>(fp.data(), 8));
  return json::Marshal(boost::json::value(std::move(*obj)));
}

// --- the chain ------------------------------------------------------------------

void AuditJSON(const Context& ctx, store::Tx& tx, std::string_view actor, std::string_view verb,
               std::string_view subject, std::string detail_json) {
  if (detail_json.empty() || detail_json == "null") detail_json = "{}";
  // withRequest has to run first, since it can wrap a non-object detail into the object the other
  // two need. With no request id, a detail such as [1] passes all three unchanged.
  std::string detail =
      withWindow(ctx, withBatchItem(ctx, withRequest(ctx, std::move(detail_json))));
  // The write runs after this call has returned, so the closure owns copies of the texts the views
  // point to. It holds tx by reference and uses the context it is given then, not ctx.
  tx.Last([&tx, actor = std::string(actor), verb = std::string(verb),
           subject = std::string(subject), detail = std::move(detail)](const Context& c) {
    return writeLine(c, tx, actor, verb, subject, detail);
  });
}

Result<int64_t> Bump(const Context& ctx, store::Tx& tx) {
  int64_t gen = KORVEL_TRY(store::db::BumpGeneration(ctx, tx, tx.OrgText()));
  // Reached only when the bump succeeded, so a failed one announces nothing.
  KORVEL_TRY(store::db::NotifyGeneration(ctx, tx, tx.OrgID));
  return gen;
}

Result<int64_t> VerifyAudit(const Core& c, const Context& ctx, const OrgID& org_id,
                            int64_t* checked) {
  int64_t count = 0;
  if (checked) *checked = 0;
  // Without this, an org with no lines left would pass the walk with a count of 0.
  KORVEL_TRY(RefuseDroppedAudit(c, ctx, org_id));
  const std::string& org = org_id.Text();
  Status st = c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    // Empty at the start, so the first line must have a null or empty prev_hash.
    Bytes running;
    int64_t last = 0;
    for (;;) {
      // Pages continue from the last id checked until one comes back empty: 2500 lines take four
      // reads, of 1000, 1000, 500 and 0.
      std::vector<store::db::Audit> page =
          KORVEL_TRY(store::db::ListAudit(ctx, tx, {.org_id = org, .id = last, .limit = 1000}));
      if (page.empty()) return Ok();
      for (const store::db::Audit& line : page) {
        // Finds lines that are missing or out of place. With row 2 gone from rows 1 to 3, running
        // still holds row 1's hash while row 3 names row 2's, so the chain is reported broken at
        // row 3.
        if (line.prev_hash.value_or(Bytes{}) != running)
          return Fail(fmt::format(fmt::runtime(kAuditBrokenFormat), line.id));
        Digest h = auditexport::Hash(running, org, line.ts, line.actor, line.verb, line.subject,
                                     line.detail.text);
        // The link fits, so a mismatch here means the line's own fields or hash changed. Comparing
        // with both ends also catches a stored hash of another length.
        if (!std::equal(h.begin(), h.end(), line.hash.begin(), line.hash.end()))
          return Fail(fmt::format(fmt::runtime(kAuditAlteredFormat), line.id));
        running = line.hash;
        last = line.id;
        ++count;
        // Updated line by line because an error result carries no count.
        if (checked) *checked = count;
      }
    }
  });
  if (!st) return Fail(st.error());
  return count;
}

Status AuditSpan(const Core& c, const Context& ctx, const OrgID& org_id, Time start, Time end,
                 auditexport::Span* span) {
  const std::string& org = org_id.Text();
  span->org_id = org;
  span->checkpoints.clear();
  KORVEL_TRY(c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    store::db::AuditSpanRow r =
        KORVEL_TRY(store::db::AuditSpanOf(ctx, tx, {.org_id = org_id, .ts = start, .ts_2 = end}));
    span->rows = r.rows;
    // For an empty range the id and hash fields keep what the caller had in them; only org_id,
    // rows and the cleared checkpoints are set.
    if (r.rows > 0) {
      span->first_id = r.first_id;
      span->last_id = r.last_id;
      span->first_prev_hash = HexEncode(r.first_prev_hash.value_or(Bytes{}));
      span->last_hash = HexEncode(r.last_hash.value_or(Bytes{}));
    }
    return Ok();
  }));
  if (span->rows == 0) return Ok();

  std::vector<std::string> values;
  // The status is held until the end instead of returned here, so the caller keeps the row summary
  // even when the anchors can't be read.
  Status read = c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    // Looks one hour past the end, to 12:00 for an end of 11:00, so that an anchor stamped
    // somewhat later than its line is still found. The id check below drops those outside the
    // span.
    values = KORVEL_TRY(store::db::ListAuditAnchorValues(
        ctx, tx, {.key = org, .ts = start, .ts_2 = end + std::chrono::hours(1)}));
    return Ok();
  });
  std::set<int64_t> taken;
  for (const std::string& v : values) {
    // A value has the form id:hash, so "42:ab12" gives id 42 and hash "ab12". Values of another
    // form are skipped without an error.
    size_t colon = v.find(':');
    if (colon == std::string::npos) continue;
    int64_t id = 0;
    const char* b = v.data();
    const char* e = v.data() + colon;
    auto [p, ec] = std::from_chars(b, e, id);
    // from_chars stops at the first character that isn't a digit, so p != e rejects "42x:ab12".
    if (ec != std::errc() || p != e || colon == 0) continue;
    // The insert is tested last, so only ids inside the span are remembered. For a repeated id the
    // first value is kept.
    if (id < span->first_id || id > span->last_id || !taken.insert(id).second) continue;
    span->checkpoints.push_back({.id = id, .hash = v.substr(colon + 1)});
  }
  std::sort(span->checkpoints.begin(), span->checkpoints.end(),
            [](const auditexport::Checkpoint& a, const auditexport::Checkpoint& b) {
              return a.id < b.id;
            });
  return read;
}

namespace audit_drop {

// Only a missing row means the chain wasn't dropped. Any other read error, or a time that doesn't
// parse, is returned as a failure and never taken for "not dropped".
Result<std::optional<Time>> droppedAt(const Context& ctx, store::Tx& tx, const std::string& org) {
  Result<std::string> text = store::db::GetAuditDroppedAt(ctx, tx, org);
  if (!text) {
    if (Is(text.error(), store::kErrNoRows)) return std::optional<Time>();
    return Fail(text.error());
  }
  return std::optional<Time>(KORVEL_TRY(ParseRFC3339(*text)));
}

Status refuseDropped(const std::optional<Time>& at) {
  if (!at) return Ok();
  // Joining both errors lets a caller match either the general refusal or the dropped chain.
  return Fail(Error::Wrapped(
      fmt::format("{}: {} at {}, 12 months after the org's deletion (decision 380(2)): only the "
                  "instance's anchors keep its head hashes",
                  kErrRefused.text(), kErrAuditDropped.text(), FormatRFC3339(*at)),
      Error::Join({kErrRefused, kErrAuditDropped})));
}

}  // namespace audit_drop

Result<std::optional<Time>> AuditDropped(const Core& c, const Context& ctx, const OrgID& org_id) {
  std::optional<Time> at;
  const std::string& org = org_id.Text();
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    at = KORVEL_TRY(audit_drop::droppedAt(ctx, tx, org));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return at;
}

Status RefuseDroppedAudit(const Core& c, const Context& ctx, const OrgID& org_id) {
  return audit_drop::refuseDropped(KORVEL_TRY(AuditDropped(c, ctx, org_id)));
}

Status RefuseDroppedAudit(const Context& ctx, store::Tx& tx, const OrgID& org_id) {
  return audit_drop::refuseDropped(KORVEL_TRY(audit_drop::droppedAt(ctx, tx, org_id.Text())));
}

Result<std::vector<store::db::Audit>> ReadAudit(Core& c, const Context& ctx, const OrgID& org_id,
                                                store::db::ListAuditFilteredParams filter) {
  // Replaces any org id the caller put in the filter, so the rows come from the same org the
  // dropped-chain check looks at.
  filter.org_id = org_id.Text();
  std::vector<store::db::Audit> rows;
  // The dropped-chain check reads in the same transaction as the rows.
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(RefuseDroppedAudit(ctx, tx, org_id));
    rows = KORVEL_TRY(store::db::ListAuditFiltered(ctx, tx, filter));
    return Ok();
  }));
  return rows;
}

// --- instance lines -------------------------------------------------------------

Status writeInstanceAuditJSON(const Context& ctx, store::Tx& tx, std::string_view actor,
                              std::string_view verb, std::string_view subject,
                              std::string detail_json) {
  // The hash is taken before detail_json is moved into the row. These lines don't link to each
  // other, so no lock or head read is needed. Unlike AuditJSON, the insert happens at once, adds
  // nothing from the context and doesn't turn an empty detail into {}.
  Digest h = Sha256(detail_json);
  KORVEL_TRY(store::db::InsertAudit(ctx, tx,
                                    {.org_id = std::nullopt,
                                     .ts = korvel::Now(),
                                     .actor = std::string(actor),
                                     .verb = std::string(verb),
                                     .subject = std::string(subject),
                                     .detail = {std::move(detail_json)},
                                     .prev_hash = std::nullopt,
                                     .hash = Bytes(h.begin(), h.end())}));
  return Ok();
}

}  // namespace korvel::core
