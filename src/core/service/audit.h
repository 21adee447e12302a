// The org audit chain and the generation counter. Audit queues one line of
// the transaction's org; the line is written among the transaction's last
// steps, under the org's audit lock, chained to the line before it by the
// audit hash (auditexport::Hash). VerifyAudit walks a chain again, AuditSpan
// summarises a time range of it for an export. Bump raises an org's
// generation and announces it on "korvel_gen" at commit.
//
// The request decorations (change request id, batch item, write window) ride
// in the Context. Functions keep no state: safe from any thread; a Tx is its
// runner's thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditexport/hash.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/core.h"

namespace korvel::store::db {
struct Audit;
struct ListAuditFilteredParams;
}  // namespace korvel::store::db

namespace korvel::core {

// --- decorations carried in the context -------------------------------------------

// A verb run as item Idx of a batch step-up.
struct batchItem {
  std::string Ticket;
  int64_t Idx = 0;
};

// The facts of a write that rode the write window.
struct Window {
  Duration Age{0};
  Duration Length{0};
  Bytes Cred;  // the passkey credential id
};

// The id of the change request whose items are being applied.
Context WithRequest(const Context& ctx, std::string request_id);
Context WithBatchItem(const Context& ctx, batchItem item);
Context WithWindow(const Context& ctx, Window w);
// What the context carries, or null.
const std::string* RequestOf(const Context& ctx);
const batchItem* BatchItemOf(const Context& ctx);
const Window* WindowOf(const Context& ctx);

// The detail (JSON text) decorated from the context. withRequest: with a
// non-empty request id, a non-object detail becomes {"value": detail} and
// "request" is added unless present. withBatchItem: an object gains
// "stepup_ticket" and "stepup_idx". withWindow: an object gains "via"
// "window", "passkey_age_s", "window_s" and "passkey_fp". Anything else is
// left as given.
std::string withRequest(const Context& ctx, std::string detail);
std::string withBatchItem(const Context& ctx, std::string detail);
std::string withWindow(const Context& ctx, std::string detail);

// --- the chain ------------------------------------------------------------------

// Queues one line in the transaction's org. detail_json is the detail as
// JSON text; empty or "null" stores {}. The line is written just before the
// commit; its failure (kErrBusy on the audit lock's time-out, a database
// error) is the transaction's.
void AuditJSON(const Context& ctx, store::Tx& tx, std::string_view actor, std::string_view verb,
               std::string_view subject, std::string detail_json);

// The same with the detail encoded as JSON (any type json::Marshal takes).
template <class T>
void Audit(const Context& ctx, store::Tx& tx, std::string_view actor, std::string_view verb,
           std::string_view subject, const T& detail) {
  AuditJSON(ctx, tx, actor, verb, subject, json::Marshal(detail));
}
// A line with no detail ({}).
inline void Audit(const Context& ctx, store::Tx& tx, std::string_view actor, std::string_view verb,
                  std::string_view subject) {
  AuditJSON(ctx, tx, actor, verb, subject, "");
}

// Raises the transaction's org's generation to max(gen + 1, the database
// clock in Unix microseconds) and queues pg_notify("korvel_gen", org) for
// the commit. The new generation; no rows when the org has no generation row.
Result<int64_t> Bump(const Context& ctx, store::Tx& tx);

// "audit: chain broken at row %d (prev)" / "audit: row %d was altered".
inline constexpr std::string_view kAuditBrokenFormat = "audit: chain broken at row {} (prev)";
inline constexpr std::string_view kAuditAlteredFormat = "audit: row {} was altered";

// Walks the org's chain; the number of lines checked. On a broken or
// altered line the error names its id and *checked (when given) holds the
// number of lines checked before it. A dropped chain is refused
// (RefuseDroppedAudit).
Result<int64_t> VerifyAudit(const Core& c, const Context& ctx, const OrgID& org,
                            int64_t* checked = nullptr);

// Fills *span for the org's lines with time in [start, end), with the
// checkpoints of the instance's audit anchors. A failure of the anchor read
// is returned with the span filled so far.
Status AuditSpan(const Core& c, const Context& ctx, const OrgID& org, Time start, Time end,
                 auditexport::Span* span);

// When the late purge dropped the org's audit chain: the time, or none.
Result<std::optional<Time>> AuditDropped(const Core& c, const Context& ctx, const OrgID& org);
// Ok while the org's chain is there; else the refusal "refused by policy:
// the org's audit chain was dropped at <time>, 12 months after ...",
// matching kErrRefused and kErrAuditDropped.
Status RefuseDroppedAudit(const Core& c, const Context& ctx, const OrgID& org);
// The same check inside the caller's org transaction (one read of it).
Status RefuseDroppedAudit(const Context& ctx, store::Tx& tx, const OrgID& org);

// The org's lines that match the filter (its org id is set here), in one
// org transaction that first refuses a dropped chain.
Result<std::vector<store::db::Audit>> ReadAudit(Core& c, const Context& ctx, const OrgID& org,
                                                store::db::ListAuditFilteredParams filter);

// --- instance lines -------------------------------------------------------------

// Inserts one instance line (no org, no previous hash) in tx, an instance
// transaction; its hash is SHA-256 of the detail's JSON text.
Status writeInstanceAuditJSON(const Context& ctx, store::Tx& tx, std::string_view actor,
                              std::string_view verb, std::string_view subject,
                              std::string detail_json);
template <class T>
Status writeInstanceAudit(const Context& ctx, store::Tx& tx, std::string_view actor,
                          std::string_view verb, std::string_view subject, const T& detail) {
  return writeInstanceAuditJSON(ctx, tx, actor, verb, subject, json::Marshal(detail));
}

}  // namespace korvel::core
