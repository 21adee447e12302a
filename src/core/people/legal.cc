/*
 * Validates the pinned texts at start-up and holds later acceptances against them. LoadLegal
 * checks a pin, then has statementText cut the statement's words out of the notice file and stores
 * them in the pin. SignupTerms and checkSignupAccepted read that pin through Core's Access.Legal,
 * so LoadLegal must have succeeded before the pin is put there. recordSignupAcceptances and
 * RecordAcceptances compare nothing with the pin and write in the caller's transaction, while
 * ListAcceptances opens its own.
 */
#include "core/people/legal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/identity/join_checks.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/answers.h"
#include "store/db/legal.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

constexpr int64_t kTickedWithinMs = 3'600'000;  // an acceptance is at most an hour old
constexpr std::string_view kHeading = "## Text";

// The documents followed by the statement.
std::vector<const LegalText*> pinned(const LegalPin& pin) {
  // The pointers aim into the pin, so they hold only while it lives and docs isn't resized.
  std::vector<const LegalText*> all;
  for (const LegalText& d : pin.docs) all.push_back(&d);
  all.push_back(&pin.statement);
  return all;
}

// An indented fence doesn't count; a longer run of backticks, or one followed by a word, does.
bool isFence(std::string_view line) { return line.starts_with("```"); }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> statementText(std::span<const uint8_t> notice) {
  std::string text(AsText(notice));
  // Each pass drops the \r and leaves the \n, so a \r without a \n stays. This must come before
  // the split, because lines holds views into text.
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<size_t> headings, fences;
  // The counts cover the whole notice, block included, so a heading line quoted inside the block
  // makes two.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kHeading) headings.push_back(i);
    if (isFence(lines[i])) fences.push_back(i);
  }
  if (headings.size() != 1)
    return Fail(fmt::format("no statement: the notice needs exactly one \"## Text\" line, not {}",
                            headings.size()));
  if (fences.size() != 2)
    return Fail(
        fmt::format("no statement: the notice needs exactly one fenced block (two fence "
                    "lines), not {} fence lines",
                    fences.size()));
  size_t head = headings[0], open = fences[0], close = fences[1];
  if (open < head) return Fail("no statement: the fenced block comes before \"## Text\"");
  for (size_t i = head + 1; i < open; ++i)
    if (!trimSpace(lines[i]).empty())
      return Fail("no statement: text between \"## Text\" and its fenced block");
  std::string_view opening = lines[open];
  // A line of backticks alone gives npos, and substr(npos) would throw, so the size stands in.
  // Three backticks and "text" give run 3.
  size_t run = opening.find_first_not_of('`');
  if (run == std::string_view::npos) run = opening.size();
  std::string_view ticks = opening.substr(0, run);
  // Equality refuses a closing run longer or shorter than the opening one, and words after it;
  // only blanks at its end are forgiven.
  if (opening.substr(run).find('`') != std::string_view::npos || trimRight(lines[close]) != ticks)
    return Fail("no statement: the fenced block must close with the backtick run that opens it");
  std::string words;
  for (size_t i = open + 1; i < close; ++i) {
    std::string w = trimSpace(lines[i]);
    if (w.empty()) continue;
    // The space waits until there are words, so blank lines neither lead nor double it: "One", "",
    // "Two" become "One Two".
    if (!words.empty()) words += ' ';
    words += w;
  }
  if (words.empty()) return Fail("no statement: the \"## Text\" block is empty");
  return words;
}

// The checks run in a fixed order and the first failure answers. The words are stored after the
// last one passes, so a failed load leaves pin->words as it was.
Status LoadLegal(LegalPin* pin) {
  if (!pin) return Ok();
  if (!pin->base_url.starts_with("https://") || !pin->base_url.ends_with("/"))
    return Fail("legal.base_url must be an https:// URL ending in /");
  std::set<std::string, std::less<>> seen;
  std::vector<protocol::Acceptance> as;
  for (const LegalText* t : pinned(*pin)) {
    if (trimSpace(t->title).empty())
      return Fail(fmt::format("legal: {} needs a title", Quote(t->id)));
    if (!seen.insert(t->id).second)
      return Fail(fmt::format("legal: {} is pinned twice", Quote(t->id)));
    // Each text poses as an acceptance made and checked at time 1, which meets the time rule and
    // leaves CheckAccepted's form rules to judge the pin. Otherwise a pin could demand a version
    // or a number of texts that no sign-up may send.
    as.push_back({.doc = t->id, .version = t->version, .sha256 = t->sha256, .at = 1});
  }
  if (Status st = protocol::CheckAccepted(as, 1); !st)
    return Fail(Error::Prefix("legal", st.error()));
  for (std::string_view need : {"terms", "aup", "dpa", "privacy"})
    if (std::ranges::none_of(pin->docs, [&](const LegalText& d) { return d.id == need; }))
      return Fail(fmt::format("legal: the docs must include {}", need));
  if (pin->statement.id != "signup")
    return Fail(fmt::format("legal: the statement is notice {}, not {}", Quote("signup"),
                            Quote(pin->statement.id)));
  Result<std::string> file = ReadFile(pin->statement_file);
  if (!file) return Fail(Error::Prefix("legal.statement_file", file.error()));
  // The hash covers the file's bytes as read, before \r\n is reduced, so changed line endings
  // alone break the match.
  std::string digest = HexEncode(Sha256(*file));
  if (digest != pin->statement.sha256)
    return Fail(fmt::format("legal.statement_file hashes to {}, not the pinned {} {}", digest,
                            pin->statement.id, pin->statement.version));
  Result<std::string> words = statementText(AsBytes(*file));
  if (!words) return Fail(Error::Prefix("legal.statement_file", words.error()));
  pin->words = std::move(*words);
  return Ok();
}

// The struct keyword is needed because the function of the same name hides the type.
std::optional<struct SignupTerms> SignupTerms(const Core& c) {
  if (!c.Access.Legal) return std::nullopt;
  const LegalPin& pin = *c.Access.Legal;
  struct SignupTerms t {
    .statement = pin.words
  };
  for (const LegalText* p : pinned(pin)) {
    // A copy, since the pin is shared and must stay as loaded. Plain joining works because
    // LoadLegal insists on the closing slash: a base ending in "texts/" and the id "aup" end in
    // "texts/aup".
    LegalText shown = *p;
    shown.url = pin.base_url + p->id;
    t.texts.push_back(std::move(shown));
  }
  return t;
}

Status checkSignupAccepted(const Core& c, const std::vector<protocol::Acceptance>& accepted,
                           int64_t ts_ms) {
  if (!c.Access.Legal)
    return Fail(
        Refusef("self-serve sign-up is closed: this instance pins no legal texts to accept"));
  // The form check also refuses a doc listed twice and a time too far ahead of ts_ms, so the loop
  // below sets no upper bound on a.at.
  if (Status st = protocol::CheckAccepted(accepted, ts_ms); !st)
    return Fail(Refusef("{}", st.error().text()));
  std::vector<const LegalText*> texts = pinned(*c.Access.Legal);
  std::set<std::string, std::less<>> ticked;
  for (size_t i = 0; i < accepted.size(); ++i) {
    const protocol::Acceptance& a = accepted[i];
    auto it = std::ranges::find_if(texts, [&](const LegalText* t) { return t->id == a.doc; });
    if (it == texts.end() || (*it)->version != a.version || (*it)->sha256 != a.sha256)
      return Fail(Refusef(
          "accepted[{}]: {} {} isn't this instance's current text: read GET /v1/admin/legal again",
          i, a.doc, a.version));
    // Exactly 3'600'000 ms before ts_ms still passes; one millisecond more is refused.
    if (a.at < ts_ms - kTickedWithinMs)
      return Fail(Refusef("accepted[{}]: ticked more than an hour before the sign-up", i));
    ticked.insert(a.doc);
  }
  // Unknown docs were refused above, so a pinned id absent from ticked is one the request left
  // out. Sorting keeps the refusal independent of the pin's order.
  std::vector<std::string> left;
  for (const LegalText* t : texts)
    if (!ticked.contains(t->id)) left.push_back(t->id);
  if (!left.empty()) {
    std::ranges::sort(left);
    return Fail(Refusef("a self-serve sign-up accepts {} too (GET /v1/admin/legal)",
                        fmt::join(left, ", ")));
  }
  return Ok();
}

// Checks nothing itself, so checkSignupAccepted has to come first. A failure halfway leaves the
// earlier rows in tx, which is why the caller must pass the error on instead of committing.
Status recordSignupAcceptances(const Context& ctx, store::Tx& tx, const OrgID& org,
                               const PersonID& person, const KeyID& kid,
                               const std::vector<protocol::Acceptance>& accepted) {
  for (const protocol::Acceptance& a : accepted)
    KORVEL_TRY(db::InsertSignupAcceptance(ctx, tx,
                                          {.org_id = org,
                                           .person_id = person.Text(),
                                           .kid = kid.Text(),
                                           .doc = a.doc,
                                           .version = a.version,
                                           .sha256 = a.sha256,
                                           .accepted_at = FromUnixMilli(a.at)}));
  return Ok();
}

Status RecordAcceptances(const Context& ctx, store::Tx& tx,
                         const std::vector<protocol::Acceptance>& accepted,
                         const db::Device& device) {
  // Stands before the kind check, so a device without a person may still send an empty list.
  if (accepted.empty()) return Ok();
  if (device.kind != DeviceKind::kMobile && device.kind != DeviceKind::kEndpoint)
    return Fail(protocol::Errf(protocol::kCodePolicyDenied,
                               "accepted: a {} device has no person to accept", device.kind));
  boost::json::array docs;
  for (const protocol::Acceptance& a : accepted) {
    int64_t n = KORVEL_TRY(db::InsertAcceptance(ctx, tx,
                                                {.org_id = tx.Org(),
                                                 .device_id = device.id,
                                                 .kid = device.kid,
                                                 .doc = a.doc,
                                                 .version = a.version,
                                                 .sha256 = a.sha256,
                                                 .accepted_at = FromUnixMilli(a.at)}));
    if (n == 1) docs.emplace_back(a.doc + "@" + a.version);
  }
  // A resend of what is already recorded writes nothing, not even a line.
  if (docs.empty()) return Ok();
  boost::json::object detail{{"docs", std::move(docs)}, {"method", "app-clickwrap"}};
  AuditJSON(ctx, tx, "device:" + device.id, "legal.accept", device.id,
            boost::json::serialize(detail));
  return Ok();
}

Result<std::vector<db::Acceptance>> ListAcceptances(Core& c, const Context& ctx, const OrgID& org,
                                                    std::string_view actor,
                                                    std::string_view device_as_sent, int64_t after,
                                                    int32_t limit) {
  std::vector<db::Acceptance> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::ListAcceptances(
        ctx, tx,
        {.org_id = org, .id = after, .limit = limit, .column4 = std::string(device_as_sent)}));
    // The listing is itself audited, in the transaction that reads the rows; the "device" key
    // appears only when a filter was sent.
    boost::json::object detail{{"rows", rows.size()}, {"after", after}};
    if (!device_as_sent.empty()) detail["device"] = device_as_sent;
    AuditJSON(ctx, tx, actor, "acceptance.list", org, boost::json::serialize(detail));
    return Ok();
  }));
  return rows;
}

}  // namespace korvel::core
