// The audit export as the client runs it against control: the admin verbs
// "audit export" (one page) and "audit span" (control's summary), the page
// size that halves on failures to reach control, the export file created
// new and removed unless it holds a whole export, and a file's check alone
// or against control's chain. One command, one thread: nothing here is
// shared.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "adminclient/client.h"
#include "auditexport/export.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::auditexport {

// The payload of control's refusal (refusedErr): it tells a refusal apart
// from a failure to reach control.
struct RefusedErr {};
Error refusedErr(std::string text);
bool IsRefused(const Error& err);

// The payload of an export file that can't be opened or read.
struct FileFault {};
bool IsFileFault(const Error& err);

// The verb arguments: "org" when org isn't empty, then every value except
// empty texts and integers equal to 0.
adminclient::Args auditArgs(std::string_view org,
                            const std::map<std::string, boost::json::value, std::less<>>& values);

// Calls the admin verb "audit <verb>" (no idempotency key, no dry run, no
// proof) and decodes its result into *out. A failure to send comes back as
// it is; control's refusal as refusedErr "audit <verb>: <control's text>".
Status auditCall(const Context& ctx, adminclient::Client& c, std::string_view verb,
                 const adminclient::Args& args, Page* out);
Status auditCall(const Context& ctx, adminclient::Client& c, std::string_view verb,
                 const adminclient::Args& args, Span* out);

// The first page size and the size below which no smaller page is tried.
inline constexpr int64_t kFirstPageSize = 200;
inline constexpr int64_t kSmallestHalved = 10;

// The end of a window given none: now cut to the second, plus one second.
std::string exportUntil(Time now);

// Exports org's rows of [since, until) into out. An empty until becomes
// exportUntil(now()), the same for every page and the span.
Result<Manifest> exportAudit(const Context& ctx, adminclient::Client& c, std::string_view org,
                             std::string since, std::string until, Output out,
                             const std::function<Time()>& now);

// exportAudit into path, created new with mode 0600 (an existing file is
// never touched) and removed on any failure. keep (the profile's counter
// and session stored back) runs on every way out.
Result<Manifest> exportToFile(const Context& ctx, adminclient::Client& c,
                              const std::function<void()>& keep, std::string_view org,
                              std::string since, std::string until, const std::string& path,
                              const std::function<Time()>& now);

// What a verification answers.
inline constexpr std::string_view kCheckedOffline = "an unbroken run; not checked against control";
struct Verification {
  std::string checked;
  std::string since;
  std::string until;
  int64_t rows = 0;
  std::string org_id;
  std::string first_prev_hash;
  std::string last_hash;
  int64_t checkpoints = 0;
  std::string retention;
  bool operator==(const Verification&) const = default;
};
BOOST_DESCRIBE_STRUCT(Verification, (),
                      (checked, since, until, rows, org_id, first_prev_hash, last_hash, checkpoints,
                       retention))

// Checks the file at path with Verify and, given a client, against
// control's span of the manifest's window with Match. An error carrying
// FileFault means the file couldn't be opened or read.
Result<Verification> verifyAuditFile(const Context& ctx, adminclient::Client* c,
                                     const std::string& path);

}  // namespace korvel::auditexport
