/*
 * Turns one pending approval into words a person can read before signing, and obtains the
 * assertion for it. Assert runs the whole path: Pending picks the row and vets it, Bodies rebuilds
 * the bytes to be signed from the approval's detail, Words requires their hashes to equal those in
 * the approval, and the prover then gets the challenge with the words. The rule behind it is that
 * what can't be shown isn't signed, so each step that fails ends the path with an error before the
 * prover is asked.
 */
#include "approvalprompt/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>

#include "base/approval_kind.h"
#include "base/approval_state.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "registry/statement.h"

namespace korvel::approvalprompt {
namespace prompt_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr size_t kRetireLimit = 65'536;
// A string of up to 96 bytes is shown whole. One of 97 shows its first 24 bytes and then "...(97
// chars)".
constexpr size_t kShownWhole = 96;
constexpr size_t kShownCut = 24;

// One row of the approval list. Its kind and state stay text: the list
// comes from the controller, and a kind or state this client doesn't know
// must leave the other rows readable and be named in the refusal as sent.
struct Row {
  std::string id;
  std::string kind;
  std::string state;
  // Kept as raw text, because only the chosen row's subject is decoded, in Pending.
  json::RawJson subject;
};
BOOST_DESCRIBE_STRUCT(Row, (), (id, kind, state, subject))

struct RegistryDetail {
  std::vector<Bytes> envelopes;
};
BOOST_DESCRIBE_STRUCT(RegistryDetail, (), (envelopes))
struct BodyDetail {
  Bytes body;
  std::vector<Bytes> statements;
};
BOOST_DESCRIBE_STRUCT(BodyDetail, (), (body, statements))

struct Retire {
  int64_t pv = 0;
  std::string org;
  std::string op;
  std::string deletion;
  // class is a C++ keyword, hence the underscore; the JSON member is "class", as in kMembers.
  std::string class_;
};
BOOST_DESCRIBE_STRUCT(Retire, (), (pv, org, op, deletion, class_))

template <class T>
Result<T> Detail(const View& v) {
  // The shape of the detail depends on the purpose, so the View holds it as text and Bodies
  // chooses T.
  T d;
  if (Status s = json::Unmarshal(v.detail.text, &d); !s)
    return Fail(Error::Wrapped("approval detail: " + s.error().text(), s.error()));
  return d;
}

// Appends one entry for each envelope, holding the statement's body, since that is what Words
// hashes. On failure out may already hold earlier entries; Bodies then returns the error and
// discards them.
Status Statements(const std::vector<Bytes>& envs, std::vector<Body>& out) {
  for (const Bytes& e : envs) {
    Result<registry::Parsed> p = registry::ParseStatement(e);
    if (!p)
      return Fail(Error::Wrapped("a statement in the approval: " + p.error().text(), p.error()));
    out.push_back(
        {fmt::format("registry {} statement #{} for {}", p->St.type, p->St.oseq, p->St.org),
         p->Body});
  }
  return Ok();
}

// The org-retire body's reason for refusal, or empty when it may be shown.
std::string RetireRefusal(const View& v, const BodyDetail& d) {
  const std::string& org = v.approval.org;
  // Strictness is tested first: with a duplicate key, two parsers could read different values from
  // the same bytes, and the words shown might not fit what another reader acts on.
  if (!protocol::CheckStrict(d.body, kRetireLimit))
    return "isn't strict JSON (a duplicate key, or over the size limit)";
  const std::string not_retire = "isn't a retire or cancel of org " + org;
  Result<boost::json::value> parsed = json::Parse(AsText(d.body));
  if (!parsed || !parsed->is_object()) return not_retire;
  static constexpr std::array<std::string_view, 5> kMembers = {"pv", "org", "op", "deletion",
                                                               "class"};
  // The wording in Bodies depends on op alone, so a body with a member beyond these five is
  // refused instead of being passed off as a plain retire or cancel.
  for (const auto& m : parsed->as_object())
    if (std::find(kMembers.begin(), kMembers.end(), std::string_view(m.key())) == kMembers.end())
      return not_retire;
  Retire r;
  if (!json::FromValue(*parsed, &r) || r.pv != 1 || r.org != org ||
      (r.op != "retire" && r.op != "cancel"))
    return not_retire;
  // "odl_" and then exactly 26 digits or capitals, without I, L, O and U. It is static so that the
  // expression is compiled only once.
  static const std::regex kDeletion("^odl_[0-9A-HJKMNP-TV-Z]{26}$");
  if (!std::regex_match(r.deletion, kDeletion) ||
      (r.class_ != "owner" && r.class_ != "operator" && r.class_ != "legal"))
    return "has a malformed deletion id or class";
  const std::string bad_statement = "covers a statement that isn't a ca-retire of org " + org;
  // A cancel must come with no statements. A retire may have none, but those it has must each
  // parse, be a ca-retire and name the same org.
  if (r.op == "cancel" && !d.statements.empty()) return bad_statement;
  for (const Bytes& e : d.statements) {
    Result<registry::Parsed> p = registry::ParseStatement(e);
    if (!p || p->St.type != registry::kTypeCARetire || p->St.org != org) return bad_statement;
  }
  return "";
}

// Shortens long strings in place at any depth. Member names are left whole.
void Walk(boost::json::value& v) {
  if (v.is_object()) {
    for (auto& m : v.as_object()) Walk(m.value());
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) Walk(e);
  } else if (v.is_string()) {
    // s refers into v, so the new text is completely built before the assignment replaces the
    // string it is read from.
    const boost::json::string& s = v.as_string();
    if (s.size() > kShownWhole)
      v = fmt::format("{}...({} chars)", std::string_view(s.data(), kShownCut), s.size());
  }
}

void Write(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      // Members are sorted by name, so the text shown doesn't depend on the order in the body. The
      // views and pointers refer into v, which stays unchanged while it is written.
      std::vector<std::pair<std::string_view, const boost::json::value*>> members;
      for (const auto& m : v.as_object()) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, val] : members) {
        w.Key(k);
        Write(w, *val);
      }
      w.EndObject();
      break;
    }
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.as_array()) Write(w, e);
      w.EndArray();
      break;
    case boost::json::kind::string:
      w.String(v.as_string());
      break;
    case boost::json::kind::bool_:
      w.Bool(v.as_bool());
      break;
    case boost::json::kind::null:
      w.Null();
      break;
    default:
      w.Double(v.to_number<double>());
      break;
  }
}

}  // namespace prompt_impl

// Accepts a subject sent either as JSON or as a JSON string holding base64 of it. Anything that
// doesn't decode is returned as it came, and the caller's parse then decides.
std::string SubjectJSON(std::string_view subject) {
  Result<boost::json::value> v = json::Parse(subject);
  if (v && v->is_string()) {
    if (std::optional<Bytes> b = StdB64Decode(v->as_string())) return std::string(AsText(*b));
  }
  return std::string(subject);
}

Result<View> Pending(std::string_view list_json, std::string_view org, std::string_view id,
                     Time now) {
  using namespace prompt_impl;
  std::vector<Row> rows;
  if (Status s = json::Unmarshal(list_json, &rows); !s)
    return Fail(Error::Wrapped("approval list: " + s.error().text(), s.error()));
  const Row* row = nullptr;
  for (const Row& r : rows) {
    if (r.id == id) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return Fail(fmt::format("no pending approval {}", id));
  View v;
  // A kind this client doesn't know parses to an error: it is refused below
  // and named as sent.
  auto anchor = [](std::string_view kind) {
    return ParseEnum<ApprovalKind>(kind) == ApprovalKind::kAnchorUse;
  };
  // Id and kind are tested in the subject as well as in the row, because everything shown and
  // signed later comes from the subject; a row can't label a different approval. A subject that
  // doesn't parse gets the same refusal.
  if (!anchor(row->kind) || !json::Unmarshal(SubjectJSON(row->subject.text), &v) ||
      v.approval.id != id || !anchor(v.approval.kind))
    return Fail(
        fmt::format("approval {} is a {} approval, not an Owner (anchor-use) one", id, row->kind));
  if (FindEnum<ApprovalState>(row->state) != ApprovalState::kPending)
    return Fail(fmt::format("approval {} is {}, not pending", id, row->state));
  // The empty test matters: without it, a profile with no org would match an approval whose org is
  // empty.
  if (org.empty() || v.approval.org != org)
    return Fail(fmt::format("approval {} is for org {}, not this profile's org {}", id,
                            v.approval.org, org));
  // The end is exclusive: an approval is already expired at exactly not_after.
  if (now >= v.approval.not_after)
    return Fail(fmt::format("approval {} expired at {}", id, FormatRFC3339(v.approval.not_after)));
  return v;
}

// Chooses the detail's shape by purpose and returns the bodies in the order they will be shown. A
// purpose outside these branches is an error, since its contents couldn't be explained to the
// reader.
Result<std::vector<Body>> Bodies(const View& v) {
  using namespace prompt_impl;
  std::vector<Body> out;
  const std::string& p = v.purpose;
  if (p.starts_with("registry:")) {
    RegistryDetail d = KORVEL_TRY(Detail<RegistryDetail>(v));
    KORVEL_TRY(Statements(d.envelopes, out));
  } else if (p.starts_with("trust:")) {
    BodyDetail d = KORVEL_TRY(Detail<BodyDetail>(v));
    out.push_back({"trust doc", d.body});
    KORVEL_TRY(Statements(d.statements, out));
  } else if (p == "owner-bind" || p == "owner-unbind" || p == "owner-rotate") {
    BodyDetail d = KORVEL_TRY(Detail<BodyDetail>(v));
    out.push_back({"Owner binding change", d.body});
  } else if (p == "org-retire") {
    BodyDetail d = KORVEL_TRY(Detail<BodyDetail>(v));
    // The refusal has to come before the wording below, which treats whatever isn't "retire" as a
    // cancel.
    if (std::string why = RetireRefusal(v, d); !why.empty())
      return Fail(fmt::format("approval {}: its org-retire body {}; refusing to sign it",
                              v.approval.id, why));
    // The result of this second parse can be ignored, as RetireRefusal has already read the same
    // bytes into a Retire.
    Retire r;
    (void)json::Unmarshal(AsText(d.body), &r);
    out.push_back({r.op == "retire"
                       ? "signer: retire this org's keys (destroyed after the signer's window)"
                       : "signer: cancel the retirement of this org's keys",
                   d.body});
    KORVEL_TRY(Statements(d.statements, out));
  } else {
    return Fail(fmt::format("approval {}: unknown purpose {}, so the CLI can't show what it signs",
                            v.approval.id, Quote(p)));
  }
  return out;
}

// Renders a body for reading only; the hash is taken from the original bytes. A body that isn't
// JSON is described by its size.
std::string bodyFields(std::span<const uint8_t> bytes) {
  Result<boost::json::value> v = json::Parse(AsText(bytes));
  if (!v) return fmt::format("({} bytes, not JSON)", bytes.size());
  prompt_impl::Walk(*v);
  json::Writer w;
  prompt_impl::Write(w, *v);
  return w.Take();
}

Result<std::string> Words(const View& v) {
  std::vector<Body> bodies = KORVEL_TRY(Bodies(v));
  // want is a copy, so sorting it leaves the approval's own order alone.
  std::vector<std::string> got, want = v.approval.hashes;
  for (const Body& b : bodies) got.push_back(protocol::BodyHash(b.Data));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  // Sorted lists are compared, so order doesn't matter but repeats do: bodies hashing to A, B
  // don't satisfy A, A, B. The empty test stops an approval with no bodies and no hashes from
  // counting as a match.
  if (got.empty() || got != want)
    return Fail(fmt::format(
        "approval {}: its bodies don't hash to the approval's hashes; refusing to sign what can't "
        "be shown",
        v.approval.id));
  std::string words =
      fmt::format("approve {} for org {} (until {}), {} bodies the anchor signs:", v.approval.id,
                  v.approval.org, FormatRFC3339(v.approval.not_after), bodies.size());
  for (const Body& b : bodies) words += fmt::format("\n  - {}: {}", b.What, bodyFields(b.Data));
  return words;
}

Result<json::RawJson> Assert(const Context& ctx, const ListFn& list, std::string_view org,
                             std::string_view id, const adminclient::Prover& prover, Time now) {
  // Tested before list is called, so a profile without a passkey fails without fetching anything.
  if (!prover)
    return Fail(
        "missing --assertion: this profile has no passkey to approve with (korvel login on the "
        "Owner's machine)");
  std::string listed = KORVEL_TRY(list(ctx));
  View v = KORVEL_TRY(Pending(listed, org, id, now));
  std::string words = KORVEL_TRY(Words(v));
  // The challenge is computed from the same approval whose hashes Words has just compared, which
  // ties the answer to the text shown.
  Digest challenge = auth::ApprovalChallenge(v.approval);
  adminclient::StepUpTicket t{.challenge = B64UrlEncode(challenge), .summary = std::move(words)};
  adminclient::ProverAnswer a = KORVEL_TRY(prover(ctx, t));
  return a.assertion;
}

}  // namespace korvel::approvalprompt
