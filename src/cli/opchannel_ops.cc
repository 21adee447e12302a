/*
 * Turns an operator's named request into calls on control and a checked answer. A handler found
 * through the table decodes its raw JSON arguments strictly, refuses bad ones with an error that
 * starts "args:", sends a verb through the AdminCall it was given, and builds an OpOutput from the
 * reply. One-time secrets such as an Owner invite or an infra code go into the output's secret map
 * and stay out of its result map. The handlers keep no state between requests, so the request id,
 * the arguments and control's replies decide the outcome.
 */
#include "cli/opchannel_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <set>

#include "base/gotext.h"
#include "base/ip.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "core/homereport/homeauditreport.h"
#include "core/stepup/selfserve_limits.h"
#include "registry/rules.h"
#include "render/profile/v0compat.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<std::map<std::string, boost::json::value>>);

namespace korvel::cli {
namespace opchannel_ops {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using boost::json::object;
using boost::json::value;

// Control puts this text where a secret would be when a request is replayed. ownerInvite and
// infraCode compare it byte for byte, so a changed wording here would let the marker pass as a
// real secret.
constexpr std::string_view kWithheld = "withheld: shown once";

// ---- identifier shapes ----

bool alnum(char ch) {
  // Plain ASCII ranges are used instead of std::isalnum, which depends on the locale and is
  // undefined for negative char values.
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// The channel's own id shapes, the ones its requests are written to: an id
// of that shape goes to control, whose answer says whether it names
// anything. They are not the store's typed forms, which are narrower in
// places and wider in others.

// prefix followed by min to max characters each passing ok.
bool shaped(std::string_view s, std::string_view prefix, size_t min, size_t max, bool (*ok)(char)) {
  // The prefix has to match before substr cuts it off. min and max count only what follows it, so
  // the shortest org id is 4 + 8 = 12 characters.
  if (!s.starts_with(prefix)) return false;
  std::string_view rest = s.substr(prefix.size());
  // all_of is true for an empty range, so it is the min bound that refuses a bare prefix.
  return rest.size() >= min && rest.size() <= max && std::all_of(rest.begin(), rest.end(), ok);
}
bool base32Lower(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7'); }

// ^org_[0-9A-Za-z]{8,40}$, ^dev_[0-9A-Za-z]{8,40}$, ^k[a-z2-7]{20,60}$
bool orgID(std::string_view s) { return shaped(s, "org_", 8, 40, alnum); }
bool deviceID(std::string_view s) { return shaped(s, "dev_", 8, 40, alnum); }
bool keyID(std::string_view s) { return shaped(s, "k", 20, 60, base32Lower); }
// Used where control takes either an org id or a handle. The delete, cancel, abandon and recreate
// operations call orgID directly and so refuse a handle in that place.
bool validOrgRef(std::string_view s) { return orgID(s) || registry::ValidHandle(s); }

bool validName(std::string_view s) {
  // The empty test has to come first, because front() and back() below are undefined on an empty
  // view.
  if (s.empty() || s.size() > 63) return false;
  auto lower = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (!lower(s.front()) || !lower(s.back())) return false;
  // Hyphens are allowed inside the name but not at its ends, which the line above has tested:
  // "eu-1" and "a--b" pass, "-a" and "a-" do not.
  return std::all_of(s.begin(), s.end(), [&](char ch) { return lower(ch) || ch == '-'; });
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The limit counts bytes, not characters, so text outside ASCII reaches it sooner. Text that is
// blank throughout is refused like an empty one.
bool withinLimit(std::string_view s, size_t max) { return !IsBlank(s) && s.size() <= max; }
bool reasonTicketOK(std::string_view reason, std::string_view ticket) {
  return withinLimit(reason, kOpReasonMax) && withinLimit(ticket, kOpTicketMax);
}

// ---- values ----

// A value in its plain text form, as the operator's messages print it.
std::string plain(const value* v) {
  // A missing member and a JSON null print alike, so callers can hand over what member() returned
  // without testing it first.
  if (!v || v->is_null()) return "<nil>";
  switch (v->kind()) {
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::double_:
      return fmt::format("{}", v->get_double());
    case boost::json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const value& e : v->get_array()) {
        // Elements are rendered recursively and parted by one space: [1,"a",null] becomes [1 a
        // <nil>]. Strings carry no quotes, so this text is for messages and cannot be parsed back.
        out += (first ? "" : " ") + plain(&e);
        first = false;
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      // Going through std::map orders the names, so the same object gives the same message
      // whatever order its members arrived in.
      std::map<std::string, std::string> m;
      for (const auto& kv : v->get_object()) m[std::string(kv.key())] = plain(&kv.value());
      return FormatMap(m);
    }
    default:
      return "<nil>";
  }
}

// The value with every object's members in byte order of their names, as
// the results file writes maps.
value sortedValue(const value& v) {
  // Array elements keep their order, since it carries meaning; only the objects inside them are
  // reordered.
  if (v.is_array()) {
    boost::json::array a;
    for (const value& e : v.get_array()) a.push_back(sortedValue(e));
    return a;
  }
  if (!v.is_object()) return v;
  // The map points into v instead of copying it, which holds because v is not changed during the
  // call. boost::json objects keep insertion order, so filling the new one from the sorted map is
  // what fixes the order.
  std::map<std::string, const value*> keys;
  for (const auto& kv : v.get_object()) keys[std::string(kv.key())] = &kv.value();
  object o;
  for (const auto& [k, e] : keys) o[k] = sortedValue(*e);
  return o;
}

// Gives a pointer into the object, or null when the name is absent. A member that is present but
// JSON null still gives a non-null pointer, so callers test for the two cases separately.
const value* member(const object& o, std::string_view name) { return o.if_contains(name); }

// A member of another type counts as missing. Comparing this result with an expected string
// therefore fails for an absent, a null and a non-string member alike.
std::optional<std::string> text(const object& o, std::string_view name) {
  const value* v = member(o, name);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// Copies the named members of the answer that it has.
void pick(OpMap& out, const object& ans, std::initializer_list<std::string_view> names) {
  // Names the answer lacks are left out of the result and not set to null; a member that is
  // present as null is copied as null.
  for (std::string_view n : names)
    if (const value* v = member(ans, n)) out[std::string(n)] = sortedValue(*v);
}

// ---- arguments and answers ----

template <class T>
Status strictArgs(std::string_view args, T* rec) {
  // A request with no arguments is read as an empty object, so operations whose arguments are all
  // optional can be sent without any.
  std::string_view body = args;
  if (IsBlank(body)) body = "{}";
  if (Status st = json::UnmarshalStrict(body, rec); !st) return Fail("args: " + st.error().text());
  return Ok();
}

Error refusal(const adminclient::Response& r) {
  return Error::New(fmt::format("{} ({})", r.error, r.code));
}

// Separates three outcomes: a failed call and a refusal by control both become errors, while a
// success whose result is empty, unparsable or not an object becomes an empty object. Callers that
// depend on a member must therefore check for it themselves.
Result<object> verbResult(const Result<adminclient::Response>& got) {
  if (!got) return Fail(got.error());
  if (!got->ok) return Fail(refusal(*got));
  if (got->result.text.empty()) return object{};
  Result<value> v = json::Parse(got->result.text);
  if (v && v->is_object()) return v->get_object();
  return object{};
}

// Stricter than verbResult: a result that does not decode as a list of objects is an error. v4Free
// depends on this, because reading a broken list as an empty one would make every range look free.
// An empty result text does count as no rows.
Result<std::vector<object>> verbList(const Result<adminclient::Response>& got) {
  if (!got) return Fail(got.error());
  if (!got->ok) return Fail(refusal(*got));
  std::vector<std::map<std::string, value>> rows;
  if (!got->result.text.empty()) {
    if (Status st = json::Unmarshal(got->result.text, &rows); !st)
      return Fail("org list: " + st.error().text());
  }
  std::vector<object> out;
  for (const auto& row : rows) {
    object o;
    // The decoded rows are maps, so each is copied into a JSON object for the member() and text()
    // helpers to work on.
    for (const auto& [k, v] : row) o[k] = v;
    out.push_back(std::move(o));
  }
  return out;
}

// ---- IPv4 ranges of new orgs ----

Result<IPPrefix> overlayV4(std::string_view text, int shortest, int longest,
                           std::string_view hint) {
  // Checks one requested range and returns it parsed. The caller supplies the permitted sizes and
  // a matching hint for the error text.
  Result<IPPrefix> p = IPPrefix::Parse(text);
  if (!p || !p->Addr().Is4() || p->Bits() < shortest || p->Bits() > longest || !p->IsCanonical())
    return Fail("args: v4_prefix must be " + std::string(hint));
  // The profile ships inside the program: failing to load it is a fault of
  // the build, reported as it is.
  Result<render::profile::V0Profile> profile = render::profile::V0Compat();
  if (!profile) return Fail(profile.error());
  // Only the base address is tested. For a masked prefix that speaks for the whole range as long
  // as the supernet is at least as large as the prefix.
  if (!profile->overlay_supernet.Contains(p->Addr()))
    return Fail("args: v4_prefix must be inside " + profile->overlay_supernet.String());
  return *p;
}

// No live org holds a range overlapping p; an unreadable range counts as taken.
Status v4Free(const AdminCall& call, const IPPrefix& p) {
  // A failed or refused list ends the check with that error, so an org is not created on the
  // strength of an unknown set of ranges.
  std::vector<object> rows = KORVEL_TRY(verbList(call("org", "list", {})));
  for (const object& row : rows) {
    std::optional<std::string> range = text(row, "v4_prefix");
    // A row without a v4_prefix string has no range to compare and cannot clash.
    if (!range) continue;
    // A status this client doesn't know counts as a live org's.
    Result<OrgStatus> status = ParseEnum<OrgStatus>(text(row, "status").value_or(""));
    // Deleted and leaving orgs no longer block their range. The status must have parsed before it
    // is dereferenced, and one that did not parse falls through to the overlap test.
    if (status && (*status == OrgStatus::kDeleted || *status == OrgStatus::kLeaving)) continue;
    Result<IPPrefix> theirs = IPPrefix::Parse(*range);
    if (!theirs || theirs->Overlaps(p))
      return Fail(fmt::format("v4_prefix {} overlaps org {}'s range {}", p.String(),
                              plain(member(row, "handle")), *range));
  }
  return Ok();
}

// The answer's one-time Owner invite, checked: present, and not the replay
// marker (a secret is never shown twice).
Result<std::string> ownerInvite(const object& ans, std::string_view none,
                                std::string_view replayed) {
  // The callers pass both error texts because the advice differs between creating and recreating
  // an org. An invite that is not a string is reported as missing.
  std::optional<std::string> inv = text(ans, "owner_invite");
  if (!inv || inv->empty()) return Fail(std::string(none));
  if (*inv == kWithheld) return Fail(std::string(replayed));
  return *inv;
}

// The last step of newOrgWithRange, which has already checked the arguments and the range. It
// sends the create and accepts the answer only if it carries a usable invite and the range asked
// for.
Result<OpOutput> createWithInvite(const AdminCall& call, const std::string& handle,
                                  const IPPrefix& prefix, const OpMap& args) {
  // Once this succeeds, control has accepted the create. An error returned further down is about
  // the answer and does not mean that no org was made.
  object ans = KORVEL_TRY(verbResult(call("org", "create", args)));
  std::string inv = KORVEL_TRY(ownerInvite(
      ans, "org create returned no Owner invite",
      "done before: the invite is shown once and was withheld on this replay (make a new org)"));
  std::optional<std::string> got = text(ans, "v4_prefix");
  if (!got || *got != prefix.String())
    return Fail(fmt::format("org create answered v4_prefix {}, want {}",
                            plain(member(ans, "v4_prefix")), prefix.String()));
  OpOutput out;
  // The list leaves out owner_invite on purpose: the result map is the open part of the output,
  // and the invite goes only into the secret map below.
  pick(out.result, ans,
       {"id", "handle", "anchor_kid", "v4_prefix", "owner_invite_expires_at", "owner_handle"});
  out.result["next"] = fmt::format(
      "within 15 minutes: korvel signup --org {} --invite <the secret owner_invite> (passkey)",
      handle);
  out.secret["owner_invite"] = inv;
  return out;
}

// ---- the operations ----

struct orgCreateArgs {
  std::string handle;
  // Optional, so that leaving the name out differs from sending an empty one: an absent name is
  // neither checked nor passed to control, while an empty one still goes through DisplayNameOK.
  std::optional<std::string> display_name;
};
// Boost.Describe knows only the fields listed here, so a field added to the struct has to be added
// to this list too.
BOOST_DESCRIBE_STRUCT(orgCreateArgs, (), (handle, display_name))

Result<OpOutput> orgCreate(const std::string&, std::string_view raw, const AdminCall& call) {
  orgCreateArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!registry::ValidHandle(a.handle)) return Fail("args: handle");
  if (a.display_name) {
    if (Status st = registry::DisplayNameOK(*a.display_name, a.handle); !st)
      return Fail("args: display_name: " + st.error().text());
  }
  // This operation has no place to hand over an invite, so it asks control not to make one and
  // then checks below that the request was honoured.
  OpMap args{{"handle", value(a.handle)}, {"no_owner_invite", value(true)}};
  if (a.display_name) args["display_name"] = value(*a.display_name);
  object ans = KORVEL_TRY(verbResult(call("org", "create", args)));
  // An absent, null or empty invite means none was made. Anything else, including a value that is
  // not a string, stops the operation, and the error does not repeat the value.
  if (const value* inv = member(ans, "owner_invite");
      inv && !inv->is_null() && !(inv->is_string() && inv->get_string().empty()))
    return Fail("org create minted an Owner invite: this control predates no_owner_invite");
  OpOutput out;
  // Unlike pick, this sets all three names each time, with null for one the answer lacks, so
  // readers of the result can rely on the keys.
  for (std::string_view n : {"id", "handle", "anchor_kid"}) {
    const value* v = member(ans, n);
    out.result[std::string(n)] = v ? sortedValue(*v) : value(nullptr);
  }
  return out;
}

// Shared by test-org-create and migrated-org-create; the flag passed to newOrgWithRange decides
// which rules the same three fields have to meet.
struct newOrgArgs {
  std::string handle;
  std::string display_name;
  std::string v4_prefix;
};
BOOST_DESCRIBE_STRUCT(newOrgArgs, (), (handle, display_name, v4_prefix))

constexpr std::string_view kTestSuffix = " (TEST ONLY)";

// The test and migrated forms are kept apart from both sides: a handle starting "test-" and a name
// ending in the suffix are demanded by one and refused by the other, so no request can pass as
// both.
Result<OpOutput> newOrgWithRange(std::string_view raw, const AdminCall& call, bool test) {
  newOrgArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  bool valid = registry::ValidHandle(a.handle);
  if (test) {
    if (!valid || !a.handle.starts_with("test-"))
      return Fail("args: handle must be a valid handle starting \"test-\"");
    // The suffix is 12 bytes long, so a name of 11 or fewer cannot hold it. The number is written
    // by hand and has to follow any change to kTestSuffix.
    if (a.display_name.size() <= 11 || !a.display_name.ends_with(kTestSuffix))
      return Fail("args: display_name must end \" (TEST ONLY)\"");
  } else {
    if (!valid || a.handle.starts_with("test-"))
      return Fail("args: handle must be a valid handle not starting \"test-\"");
    if (a.display_name.empty() || a.display_name.ends_with(kTestSuffix))
      return Fail("args: display_name is required and never ends \" (TEST ONLY)\"");
  }
  // The registry's general rule for display names runs after the rules of the two forms, so a
  // wrong suffix is reported first.
  if (Status st = registry::DisplayNameOK(a.display_name, a.handle); !st)
    return Fail("args: display_name: " + st.error().text());
  // A test org gets exactly a /24, which is 256 addresses. A migrated org may bring a /22 to a
  // /24, which is 1024 down to 256.
  IPPrefix p = KORVEL_TRY(
      test ? overlayV4(a.v4_prefix, 24, 24, "one IPv4 /24, e.g. 100.127.200.0/24")
           : overlayV4(a.v4_prefix, 22, 24, "one IPv4 /22, /23 or /24, e.g. 100.127.202.0/23"));
  // Runs before the create so that a clash is reported with the other org's handle and range. Up
  // to here nothing has been changed, only read.
  KORVEL_TRY(v4Free(call, p));
  OpMap args{{"handle", value(a.handle)},
             {"display_name", value(a.display_name)},
             {"v4_prefix", value(p.String())}};
  // The two markers exclude each other: a test org is made discoverable, a migrated one is
  // labelled as coming from v0.
  if (test) {
    args["discoverable"] = value(true);
  } else {
    args["migrated_from"] = value("v0");
  }
  return createWithInvite(call, a.handle, p, args);
}

struct infraCodeArgs {
  std::string org;
  std::string bound_kind;
  std::string bound_name;
  // When it is absent the argument is left out of the call altogether and not sent as null.
  std::optional<std::string> bound_site;
};
BOOST_DESCRIBE_STRUCT(infraCodeArgs, (), (org, bound_kind, bound_name, bound_site))

Result<OpOutput> infraCode(const std::string&, std::string_view raw, const AdminCall& call) {
  infraCodeArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!validOrgRef(a.org) ||
      !oneOf(a.bound_kind, {"splash", "lighthouse", "relay", "gateway", "edgehost"}) ||
      !validName(a.bound_name))
    return Fail("args: org, bound_kind (splash|lighthouse|relay|gateway|edgehost) and bound_name");
  if (a.bound_site && !validName(*a.bound_site)) return Fail("args: bound_site is the site's name");
  OpMap args{{"org", value(a.org)},
             {"kind", value("infra")},
             {"bound_kind", value(a.bound_kind)},
             {"bound_name", value(a.bound_name)}};
  if (a.bound_site) args["bound_site"] = value(*a.bound_site);
  object ans = KORVEL_TRY(verbResult(call("code", "create", args)));
  std::optional<std::string> code = text(ans, "code");
  // The order of the two tests gives each case its own message: no code at all first, then the
  // replay marker, which is a non-empty string and would otherwise be returned as the code.
  if (!code || code->empty()) return Fail("code create returned no code");
  if (*code == kWithheld)
    return Fail(
        "done before: the code is shown once and was withheld on this replay (send a new request "
        "for another)");
  OpOutput out;
  // Everything except the code is copied, so members that control adds later show up in the result
  // by themselves. A second secret member would do so too, and would need its own exclusion here.
  for (const auto& kv : ans)
    if (kv.key() != "code") out.result[std::string(kv.key())] = sortedValue(kv.value());
  // Set after the loop, so the values of the request win over members of the same name in the
  // answer.
  out.result["org"] = value(a.org);
  out.result["bound_kind"] = value(a.bound_kind);
  out.result["bound_name"] = value(a.bound_name);
  out.secret["code"] = value(*code);
  return out;
}

struct hostedRelayArgs {
  std::string org;
  // Optional because false is a real request, to switch hosting off; a request that omits the
  // field must be refused and not read as false.
  std::optional<bool> hosted;
};
BOOST_DESCRIBE_STRUCT(hostedRelayArgs, (), (org, hosted))

Result<OpOutput> hostedRelay(const std::string&, std::string_view raw, const AdminCall& call) {
  hostedRelayArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!validOrgRef(a.org) || !a.hosted)
    return Fail("args: org (a handle or org id) and hosted (true or false)");
  object ans = KORVEL_TRY(
      verbResult(call("edge", "relay", {{"org", value(a.org)}, {"hosted", value(*a.hosted)}})));
  // Control has to echo the state that was asked for. A missing or non-boolean member counts as a
  // mismatch, so success is reported only when the answer confirms the switch.
  const value* got = member(ans, "hosted_relay");
  if (!got || !got->is_bool() || got->get_bool() != *a.hosted)
    return Fail(fmt::format("edge relay answered hosted_relay {}, want {}", plain(got),
                            *a.hosted ? "true" : "false"));
  OpOutput out;
  pick(out.result, ans, {"hosted_relay", "note"});
  // The org is echoed as the operator wrote it, handle or id, since it is not among the members
  // taken from the answer.
  out.result["org"] = value(a.org);
  return out;
}

// One record serves all five actions. The fields other than action are optional so that
// selfServeLimit can see which were sent and compare them with what the action takes.
struct selfServeArgs {
  std::string action;
  std::optional<std::string> prefix;
  std::optional<bool> exempt;
  std::optional<int64_t> cap;
  std::optional<std::string> note;
  std::optional<bool> wide;
};
BOOST_DESCRIBE_STRUCT(selfServeArgs, (), (action, prefix, exempt, cap, note, wide))

// The instance's daily sign-up cap, as selfserve show answers it.
Result<int64_t> dailyCap(const AdminCall& call) {
  // The same number may be parsed as a signed integer, an unsigned one or a double, so each kind
  // is tried and accepted only if it fits an int64 exactly.
  object ans = KORVEL_TRY(verbResult(call("selfserve", "show", {})));
  const value* v = member(ans, "per_day");
  std::optional<int64_t> n;
  if (v && v->is_int64()) n = v->get_int64();
  if (v && v->is_uint64() && v->get_uint64() <= INT64_MAX)
    n = static_cast<int64_t>(v->get_uint64());
  // The range tests stand before the cast because casting a double outside int64 is undefined;
  // 9.2e18 lies just under 2^63. The round trip then refuses fractions: 250.5 casts to 250, which
  // is not equal, while 1e3 gives 1000.
  if (v && v->is_double() && v->get_double() >= 1 && v->get_double() < 9.2e18 &&
      v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double())))
    n = static_cast<int64_t>(v->get_double());
  // An absent, null, zero or negative cap is an error and is never taken to mean unlimited, since
  // callers use the number as an upper bound.
  if (!n || *n < 1) return Fail("selfserve show answered per_day " + plain(v));
  return *n;
}

Result<OpOutput> selfServeLimit(const std::string&, std::string_view raw, const AdminCall& call) {
  selfServeArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  // Lists the arguments each action takes and drives both loops below, so a new argument has to be
  // entered here and in present.
  static const std::map<std::string, std::vector<std::string>, std::less<>> allowed{
      {"show", {}},          {"set", {"prefix", "exempt", "cap", "note", "wide"}},
      {"clear", {"prefix"}}, {"default-set", {"cap", "note"}},
      {"default-clear", {}},
  };
  auto it = allowed.find(a.action);
  if (it == allowed.end())
    return Fail("args: action is show, set, clear, default-set or default-clear");
  const std::vector<std::pair<std::string, bool>> present{
      {"prefix", a.prefix.has_value()}, {"exempt", a.exempt.has_value()},
      {"cap", a.cap.has_value()},       {"note", a.note.has_value()},
      {"wide", a.wide.has_value()},
  };
  // The names must be spelled as in the table above. One that is missing from present would be
  // reported as not sent even when it was.
  auto has = [&](const std::string& m) {
    for (const auto& [name, is] : present)
      if (name == m) return is;
    return false;
  };
  // Demands each listed argument except wide, exempt and cap, which are optional or are checked
  // with their action. After this loop prefix and note are known to be set wherever the table
  // lists them, which the dereferences below depend on.
  for (const std::string& m : it->second)
    if (!has(m) && m != "wide" && m != "exempt" && m != "cap")
      return Fail(fmt::format("args: {} takes {}", a.action, m));
  // Refuses an argument that the action does not use instead of ignoring it: show with a cap fails
  // with "show takes no cap".
  for (const auto& [m, is] : present)
    if (is && std::find(it->second.begin(), it->second.end(), m) == it->second.end())
      return Fail(fmt::format("args: {} takes no {}", a.action, m));

  OpOutput out;
  if (a.action == "show") {
    object ans = KORVEL_TRY(verbResult(call("selfserve", "show", {})));
    pick(out.result, ans, {"on", "per_day", "default_cap", "default_source", "default", "limits"});
    return out;
  }
  if (a.action == "set") {
    bool wide = a.wide.value_or(false);
    Result<IPPrefix> p = core::selfServePrefix(*a.prefix, wide);
    if (!p) return Fail("args: " + p.error().text());
    // Equal presence means both or neither was sent, and both cases are refused. exempt: false
    // alone gets past that comparison, so the second part refuses it; removing an exemption is
    // done by clear.
    if (a.exempt.has_value() == a.cap.has_value() || (a.exempt && !*a.exempt))
      return Fail("args: set takes exactly one of exempt (true) and cap");
    if (Result<std::string> n = core::selfServeNote(*a.note); !n)
      return Fail("args: " + n.error().text());
    // A negative cap is refused before the daily cap is fetched, so it costs no call. Zero is
    // valid and blocks the range.
    if (a.cap && *a.cap < 0) return Fail("args: cap is 0 (a block) or more");
    // An exemption has no number to compare, so only a cap needs the extra call for the daily
    // limit. With a daily cap of 200, a cap of 200 passes and 201 is refused.
    if (a.cap) {
      int64_t daily = KORVEL_TRY(dailyCap(call));
      if (*a.cap > daily)
        return Fail(
            fmt::format("args: cap is 0 (a block) to the instance's daily cap ({})", daily));
    }
    OpMap args{{"prefix", value(p->String())}, {"note", value(*a.note)}};
    if (wide) args["wide"] = value(true);
    if (a.exempt) args["exempt"] = value(true);
    if (a.cap) args["cap"] = value(*a.cap);
    object ans = KORVEL_TRY(verbResult(call("selfserve", "limit", args)));
    // Compares against the parsed prefix as it was sent, not the operator's spelling. An answer
    // without a prefix is unequal too and fails.
    if (text(ans, "prefix") != p->String())
      return Fail("selfserve limit answered for another range");
    pick(out.result, ans, {"prefix", "exempt", "cap", "note", "set_by", "set_at"});
    return out;
  }
  if (a.action == "clear") {
    // clear takes no wide argument, so the prefix is read as if wide had been given; otherwise a
    // range set that way could not be named here.
    Result<IPPrefix> p = core::selfServePrefix(*a.prefix, true);
    if (!p) return Fail("args: " + p.error().text());
    KORVEL_TRY(verbResult(
        call("selfserve", "limit", {{"prefix", value(p->String())}, {"clear", value(true)}})));
    out.result["cleared"] = value(p->String());
    return out;
  }
  if (a.action == "default-set") {
    // The presence loop leaves cap out, so it has to be tested here before it is dereferenced.
    if (!a.cap) return Fail("args: default-set takes cap");
    if (Result<std::string> n = core::selfServeNote(*a.note); !n)
      return Fail("args: " + n.error().text());
    // The lowest default is 1, while set accepts 0: a block is possible for one range but not as
    // the default for all.
    if (*a.cap < 1)
      return Fail("args: the default cap is 1 or more (closing sign-up is self_serve: null)");
    int64_t daily = KORVEL_TRY(dailyCap(call));
    if (*a.cap > daily)
      return Fail(fmt::format("args: cap is 1 to the instance's daily cap ({})", daily));
    object ans = KORVEL_TRY(verbResult(
        call("selfserve", "default", {{"cap", value(*a.cap)}, {"note", value(*a.note)}})));
    pick(out.result, ans, {"cap", "note", "set_by", "set_at"});
    return out;
  }
  // Only default-clear gets this far, because the table lookup refused unknown actions and the
  // other four have returned.
  KORVEL_TRY(verbResult(call("selfserve", "default", {{"clear", value(true)}})));
  out.result["default_cleared"] = value(true);
  return out;
}

struct edgeArgs {
  std::string org;
  std::string device;
  std::string kind;
  // When absent it is sent as an explicit false, so control sees the argument in both cases.
  std::optional<bool> ack_only_live;
};
BOOST_DESCRIBE_STRUCT(edgeArgs, (), (org, device, kind, ack_only_live))

// edge replace and edge restart: the same arguments, the answer's word for
// success differs.
Result<OpOutput> edgeInstance(const std::string& id, std::string_view raw, const AdminCall& call,
                              std::string_view verb, std::string_view done_word,
                              std::initializer_list<std::string_view> picked) {
  // done_word is both the member that must be true in the answer and the word in the error text;
  // picked holds the members to report. The request id travels as ref.
  edgeArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!validOrgRef(a.org) || !deviceID(a.device) ||
      !oneOf(a.kind, {"lighthouse", "fedlighthouse", "relay"}))
    return Fail(
        "args: org (a handle or org id), device (dev_...) and kind (lighthouse, fedlighthouse "
        "or relay)");
  object ans =
      KORVEL_TRY(verbResult(call("edge", verb,
                                 {{"org", value(a.org)},
                                  {"device", value(a.device)},
                                  {"kind", value(a.kind)},
                                  {"ack_only_live", value(a.ack_only_live.value_or(false))},
                                  {"ref", value(id)}})));
  const value* flag = member(ans, done_word);
  // Success needs the flag to be true and the answer to name the same device and kind, so a reply
  // about another instance is not reported as this one's. The type is tested before get_bool.
  if (!flag || !flag->is_bool() || !flag->get_bool() || text(ans, "device") != a.device ||
      text(ans, "kind") != a.kind) {
    std::map<std::string, std::string> got{{"device", plain(member(ans, "device"))},
                                           {"kind", plain(member(ans, "kind"))},
                                           {std::string(done_word), plain(flag)}};
    return Fail(fmt::format("edge {} answered {}, want {}'s {} {}", verb, FormatMap(got), a.device,
                            a.kind, done_word));
  }
  OpOutput out;
  pick(out.result, ans, picked);
  return out;
}

Result<OpOutput> edgeReplace(const std::string& id, std::string_view raw, const AdminCall& call) {
  return edgeInstance(id, raw, call, "replace", "replaced",
                      {"org", "device", "kind", "placement", "replaced"});
}
Result<OpOutput> edgeRestart(const std::string& id, std::string_view raw, const AdminCall& call) {
  // The restart also reports seq, which the replace operation does not pick.
  return edgeInstance(id, raw, call, "restart", "restarted",
                      {"org", "device", "kind", "placement", "seq", "restarted"});
}

struct edgeDiagArgs {
  std::string org;
  std::string device;
  // Optional because 0 is a command of its own, to close; a forgotten value must not be taken for
  // it.
  std::optional<int64_t> minutes;
};
BOOST_DESCRIBE_STRUCT(edgeDiagArgs, (), (org, device, minutes))

Result<OpOutput> edgeDiag(const std::string&, std::string_view raw, const AdminCall& call) {
  edgeDiagArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!validOrgRef(a.org) || !deviceID(a.device) || !a.minutes || *a.minutes < 0 ||
      *a.minutes > kOpDiagMaxMinutes)
    return Fail(
        "args: org (a handle or org id), device (a dev_ id) and minutes (0 closes, 1-60 opens)");
  // Any positive number of minutes asks for an open state: 15 expects the answer open: true, 0
  // expects open: false. An answer with the other state, or for another device, is an error.
  bool want_open = *a.minutes > 0;
  object ans = KORVEL_TRY(verbResult(
      call("edge", "diag",
           {{"org", value(a.org)}, {"device", value(a.device)}, {"minutes", value(*a.minutes)}})));
  const value* open = member(ans, "open");
  if (!open || !open->is_bool() || open->get_bool() != want_open || text(ans, "device") != a.device)
    return Fail(fmt::format("edge diag answered device {} open {}, want {} open {}",
                            plain(member(ans, "device")), plain(open), a.device,
                            want_open ? "true" : "false"));
  OpOutput out;
  pick(out.result, ans, {"device", "open", "until", "note"});
  out.result["org"] = value(a.org);
  return out;
}

struct revokeArgs {
  std::string org;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(revokeArgs, (), (org, kid))

Result<OpOutput> adminDeviceRevoke(const std::string&, std::string_view raw,
                                   const AdminCall& call) {
  revokeArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!validOrgRef(a.org) || !keyID(a.kid)) return Fail("args: org and kid");
  // Only the success of the call counts here; the members of the answer are not looked at. The
  // result below is built from the request's own values.
  KORVEL_TRY(
      verbResult(call("admin-device", "revoke", {{"org", value(a.org)}, {"kid", value(a.kid)}})));
  OpOutput out;
  out.result = {{"org", value(a.org)}, {"kid", value(a.kid)}, {"status", value("revoked")}};
  return out;
}

struct orgDeleteArgs {
  std::string org;
  std::string confirm;
  // The trailing underscore is needed because class is a keyword in C++.
  std::optional<std::string> class_;
  std::string reason;
  std::string ticket;
};
BOOST_DESCRIBE_STRUCT(orgDeleteArgs, (), (org, confirm, class_, reason, ticket))

bool deletionClass(std::string_view c) { return oneOf(c, {"operator", "legal"}); }

Result<OpOutput> orgDelete(const std::string& id, std::string_view raw, const AdminCall& call) {
  orgDeleteArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  std::string cls = a.class_.value_or("operator");
  // The org must be given as an id, not as a handle, and the handle separately in confirm, so a
  // request names its target in two ways. Length limits on reason and ticket are checked here as
  // well.
  if (!orgID(a.org) || !registry::ValidHandle(a.confirm) || !deletionClass(cls) ||
      !reasonTicketOK(a.reason, a.ticket))
    return Fail(
        "args: org (the org id, org_...), confirm (the handle), class operator|legal, reason and "
        "ticket");
  // The id of the operator's request is sent along as operator_request, which ties the deletion to
  // the request that caused it.
  object ans = KORVEL_TRY(verbResult(call("org", "delete",
                                          {{"org", value(a.org)},
                                           {"confirm", value(a.confirm)},
                                           {"class", value(cls)},
                                           {"reason", value(a.reason)},
                                           {"ticket", value(a.ticket)},
                                           {"operator_request", value(id)}})));
  OpOutput out;
  pick(out.result, ans, {"id", "org", "handle", "class", "state", "purge_after", "keys"});
  return out;
}

struct orgDeleteCancelArgs {
  std::string org;
  std::optional<std::string> class_;
};
BOOST_DESCRIBE_STRUCT(orgDeleteCancelArgs, (), (org, class_))

Result<OpOutput> orgDeleteCancel(const std::string& id, std::string_view raw,
                                 const AdminCall& call) {
  orgDeleteCancelArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  std::string cls = a.class_.value_or("operator");
  if (!orgID(a.org) || !deletionClass(cls))
    return Fail("args: org (the org id, org_...) and class operator|legal");
  // Cancelling uses the same delete verb with cancel set. It sends neither confirm nor reason and
  // ticket, and without the cancel member the call would be an ordinary delete request.
  object ans = KORVEL_TRY(verbResult(call("org", "delete",
                                          {{"org", value(a.org)},
                                           {"cancel", value(true)},
                                           {"class", value(cls)},
                                           {"operator_request", value(id)}})));
  OpOutput out;
  pick(out.result, ans, {"id", "org", "handle", "state"});
  return out;
}

struct target {
  std::string org;
  std::string confirm;
};
BOOST_DESCRIBE_STRUCT(target, (), (org, confirm))

struct abandonArgs {
  std::string org;
  std::string confirm;
  // Whether this field is present decides between the list form and the single form. An empty list
  // counts as present and is then refused for its size.
  std::optional<std::vector<target>> orgs;
  std::string reason;
  std::string ticket;
  // Absent means false, and then control is only asked to check.
  std::optional<bool> apply;
};
BOOST_DESCRIBE_STRUCT(abandonArgs, (), (org, confirm, orgs, reason, ticket, apply))

Result<OpOutput> orgAbandon(const std::string& id, std::string_view raw, const AdminCall& call) {
  abandonArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  // Either field is enough to make it the single form, so a stray confirm beside orgs counts as
  // mixing the two forms and is refused.
  bool single = !a.org.empty() || !a.confirm.empty();
  bool list = a.orgs.has_value();
  // Equality catches both bad cases at once: both forms given, or neither. The size tests apply to
  // the list only and are reached only when orgs is set.
  if (single == list || (list && (a.orgs->empty() || a.orgs->size() > kOpAbandonMax)))
    return Fail(fmt::format("args: either org and confirm, or orgs (1 to {} of {{org, confirm}})",
                            kOpAbandonMax));
  std::vector<target> targets = single ? std::vector<target>{{a.org, a.confirm}} : *a.orgs;
  // The whole list is checked before the first call, so one bad or repeated entry stops the
  // request before any org is touched. insert().second is false for an id that is already in the
  // set.
  std::set<std::string> named;
  for (const target& t : targets)
    if (!orgID(t.org) || !registry::ValidHandle(t.confirm) || !named.insert(t.org).second)
      return Fail("args: each org is an org id (org_...), named once, with confirm its handle");
  if (!reasonTicketOK(a.reason, a.ticket)) return Fail("args: reason and ticket");
  bool apply = a.apply.value_or(false);

  boost::json::array entries;
  int64_t refused = 0;
  for (const target& t : targets) {
    OpMap args{{"org", value(t.org)},
               {"confirm", value(t.confirm)},
               {"reason", value(a.reason)},
               {"ticket", value(a.ticket)},
               {"operator_request", value(id)}};
    // A dry run is the default: unless apply is true, the call carries check.
    if (!apply) args["check"] = value(true);
    // hold is sent for the list form only, whatever apply says.
    if (list) args["hold"] = value(true);
    Result<object> ans = verbResult(call("org", "abandon", args));
    OpMap picked;
    if (ans)
      pick(picked, *ans,
           {"org", "handle", "was", "state", "deletion", "keys", "handle_released",
            "handle_release_after"});
    // The single form returns at once with the flat answer, or with control's error as the error
    // of the operation. The list form gathers both kinds into entries instead.
    if (single) {
      if (!ans) return Fail(ans.error());
      return OpOutput{.result = std::move(picked)};
    }
    object entry;
    if (ans) {
      for (auto& [k, v] : picked) entry[k] = std::move(v);
    } else {
      // A refusal becomes an entry with its error text and the loop goes on to the next org. The
      // operation as a whole still succeeds, so a caller has to read refused to learn of it.
      entry = {{"org", t.org}, {"handle", t.confirm}, {"error", ans.error().text()}};
      ++refused;
    }
    entries.push_back(sortedValue(entry));
  }
  OpOutput out;
  // count includes the refused entries: three orgs with one refusal give count 3 and refused 1.
  out.result = {{"count", value(static_cast<int64_t>(entries.size()))},
                {"refused", value(refused)},
                {"applied", value(apply)}};
  // Assigned separately so that the array can be moved; the elements of an initializer list are
  // const and would be copied.
  out.result["orgs"] = std::move(entries);
  return out;
}

struct recreateArgs {
  std::string tombstone;
  std::string confirm;
  std::string reason;
  std::string ticket;
  std::optional<std::string> v4_prefix;
  std::optional<bool> migrated;
  // As with abandoning, an absent value means a check only, and then no invite is expected.
  std::optional<bool> apply;
};
BOOST_DESCRIBE_STRUCT(recreateArgs, (),
                      (tombstone, confirm, reason, ticket, v4_prefix, migrated, apply))

Result<OpOutput> orgRecreate(const std::string& id, std::string_view raw, const AdminCall& call) {
  recreateArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  if (!orgID(a.tombstone) || !registry::ValidHandle(a.confirm))
    return Fail("args: tombstone is the deleted org's id (org_...), confirm its handle");
  if (!reasonTicketOK(a.reason, a.ticket)) return Fail("args: reason and ticket");
  bool apply = a.apply.value_or(false);
  OpMap args{{"tombstone", value(a.tombstone)},
             {"confirm", value(a.confirm)},
             {"reason", value(a.reason)},
             {"ticket", value(a.ticket)},
             {"operator_request", value(id)}};
  if (!apply) args["check"] = value(true);
  if (a.v4_prefix) {
    // Checks less than overlayV4 does: the address family and the masking, but neither the size
    // nor the supernet. When the field is absent no range is sent at all.
    Result<IPPrefix> p = IPPrefix::Parse(*a.v4_prefix);
    if (!p || !p->Addr().Is4() || !p->IsCanonical())
      return Fail("args: v4_prefix is an IPv4 prefix, given masked");
    args["v4_prefix"] = value(p->String());
  }
  if (a.migrated.value_or(false)) args["migrated_from"] = value("v0");
  object ans = KORVEL_TRY(verbResult(call("org", "recreate", args)));
  OpOutput out;
  // A check answers without an invite, so it has to return before ownerInvite, which would report
  // the missing invite as an error.
  if (!apply) {
    pick(out.result, ans, {"tombstone", "handle", "v4_prefix", "state"});
    return out;
  }
  std::string inv = KORVEL_TRY(
      ownerInvite(ans, "org recreate returned no Owner invite",
                  "done before: the invite is shown once and was withheld on this replay"));
  pick(out.result, ans,
       {"id", "handle", "anchor_kid", "v4_prefix", "owner_invite_expires_at", "owner_handle"});
  // The old org's id comes from the request, because the answer's id is that of the new org.
  out.result["tombstone"] = value(a.tombstone);
  out.result["next"] = fmt::format(
      "within 15 minutes: korvel signup --org {} --invite <the secret owner_invite> (passkey); "
      "devices re-enrol",
      a.confirm);
  out.secret["owner_invite"] = inv;
  return out;
}

// Operations without arguments still decode into this empty record, so what was sent in args is
// parsed strictly and not skipped.
struct noArgs {};
BOOST_DESCRIBE_STRUCT(noArgs, (), ())

Result<OpOutput> homeApprovalAudit(const std::string&, std::string_view raw,
                                   const AdminCall& call) {
  noArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  // verbResult is not used here because it turns an unreadable result into an empty object; a
  // report that cannot be decoded has to be an error and not an empty audit.
  Result<adminclient::Response> got = call("home-approval", "audit", {});
  if (!got) return Fail(got.error());
  if (!got->ok) return Fail(refusal(*got));
  core::HomeAuditReport report;
  if (Status st = json::Unmarshal(got->result.text, &report); !st)
    return Fail("the audit's result: " + st.error().text());
  OpOutput out;
  for (auto& [k, v] : core::Summary(report)) out.result[k] = sortedValue(v);
  return out;
}

struct toArgs {
  std::optional<std::string> to;
};
BOOST_DESCRIBE_STRUCT(toArgs, (), (to))

// home-approval source and old-clients: a read without to, a switch with it.
Result<OpOutput> homeApprovalSwitch(std::string_view raw, const AdminCall& call,
                                    std::string_view verb, std::string_view a_word,
                                    std::string_view b_word,
                                    std::initializer_list<std::string_view> picked) {
  toArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  OpMap args;
  // The presence of to is the whole difference between reading and switching; without it the
  // argument map stays empty.
  if (a.to) {
    // Only the two words given by the caller are accepted, db or signed for source and serve or
    // refuse for old-clients. Checking here keeps a misspelt word from reaching control.
    if (*a.to != a_word && *a.to != b_word)
      return Fail(fmt::format("args: to is {} or {} (none: read only), not {}", a_word, b_word,
                              Quote(*a.to)));
    args["to"] = value(*a.to);
  }
  object ans = KORVEL_TRY(verbResult(call("home-approval", verb, args)));
  OpOutput out;
  pick(out.result, ans, picked);
  return out;
}

Result<OpOutput> homeApprovalSource(const std::string&, std::string_view raw,
                                    const AdminCall& call) {
  return homeApprovalSwitch(raw, call, "source", "db", "signed",
                            {"build", "home_approval_source", "audit_clean", "deciding", "set"});
}
Result<OpOutput> homeApprovalOldClients(const std::string&, std::string_view raw,
                                        const AdminCall& call) {
  return homeApprovalSwitch(raw, call, "old-clients", "serve", "refuse",
                            {"home_old_clients", "set"});
}

Result<OpOutput> status(const std::string&, std::string_view raw, const AdminCall& call) {
  noArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  Result<adminclient::Response> got = call("org", "list", {});
  if (!got) return Fail(got.error());
  if (!got->ok) return Fail(refusal(*got));
  boost::json::array rows;
  // A result that is not a JSON array leaves the list empty, giving count 0 and no error, in
  // contrast to verbList.
  if (Result<value> v = json::Parse(got->result.text); v && v->is_array()) rows = v->get_array();
  boost::json::array orgs;
  for (const value& row : rows) {
    object o;
    // The names stand in alphabetical order because the object keeps the order of insertion and is
    // not passed through sortedValue. A missing name, or a row that is not an object, gives nulls,
    // so count still matches the number of rows.
    for (std::string_view n : {"anchor_kid", "handle", "id", "status"}) {
      const value* m = row.is_object() ? member(row.get_object(), n) : nullptr;
      o[n] = m ? sortedValue(*m) : value(nullptr);
    }
    orgs.push_back(std::move(o));
  }
  OpOutput out;
  out.result["count"] = value(static_cast<int64_t>(orgs.size()));
  out.result["orgs"] = std::move(orgs);
  return out;
}

struct reserveArgs {
  // Absent or false asks control for a check only; the reservation is sent for real only when this
  // is true.
  std::optional<bool> append;
};
BOOST_DESCRIBE_STRUCT(reserveArgs, (), (append))

Result<OpOutput> registryReserve(const std::string&, std::string_view raw, const AdminCall& call) {
  reserveArgs a;
  KORVEL_TRY(strictArgs(raw, &a));
  // The prefix and the purpose are fixed by the program, so the request decides only whether to
  // append.
  OpMap args{{"prefix", value(registry::DefaultNATRegion().String())},
             {"purpose", value("nat-region")}};
  if (!a.append.value_or(false)) args["check"] = value(true);
  object ans = KORVEL_TRY(verbResult(call("instance", "registry-reserve", args)));
  OpOutput out;
  for (const auto& kv : ans) out.result[std::string(kv.key())] = sortedValue(kv.value());
  return out;
}

}  // namespace opchannel_ops

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; C++ guarantees that a local static is initialised once even with several threads. The two
// lambdas adapt newOrgWithRange, which takes the form as a flag and no request id.
const OpTable& opTable() {
  using namespace opchannel_ops;
  static const OpTable table{
      {"org-create", {orgCreate}},
      {"test-org-create", {[](const std::string&, std::string_view raw, const AdminCall& call) {
         return newOrgWithRange(raw, call, true);
       }}},
      {"migrated-org-create", {[](const std::string&, std::string_view raw, const AdminCall& call) {
         return newOrgWithRange(raw, call, false);
       }}},
      {"infra-code", {infraCode}},
      {"hosted-relay", {hostedRelay}},
      {"selfserve-limit", {selfServeLimit}},
      {"edge-replace", {edgeReplace}},
      {"edge-diag", {edgeDiag}},
      {"edge-restart", {edgeRestart}},
      {"admin-device-revoke", {adminDeviceRevoke}},
      {"org-delete", {orgDelete}},
      {"org-abandon", {orgAbandon}},
      {"org-recreate", {orgRecreate}},
      {"org-delete-cancel", {orgDeleteCancel}},
      {"home-approval-audit", {homeApprovalAudit}},
      {"home-approval-source", {homeApprovalSource}},
      {"home-approval-old-clients", {homeApprovalOldClients}},
      {"status", {status}},
      {"registry-reserve", {registryReserve}},
  };
  return table;
}

// Each name here is also a key of opTable and must be spelled the same, so renaming an operation
// means changing both places.
const std::vector<std::string>& oncePerRunOps() {
  static const std::vector<std::string> once{
      "edge-replace",         "edge-diag",
      "edge-restart",         "home-approval-audit",
      "home-approval-source", "home-approval-old-clients",
  };
  return once;
}

}  // namespace korvel::cli
