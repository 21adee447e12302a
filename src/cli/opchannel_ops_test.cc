// The operator channel's operations over a scripted admin call: what each
// sends, the argument checks that stop it before any verb, and the answer
// checks that catch a control that ignored an argument.
#include "cli/opchannel_ops.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cli/test_cli_fixture.h"
#include "core/homereport/homeauditreport.h"

namespace korvel::cli {
namespace opchannel_ops_test {

// Answers each "noun verb" with its scripted answer (a JSON text of the
// admin answer record) and records every call with its arguments.
struct Script {
  // Keyed by noun and verb alone, without the arguments, and an answer isn't used up: a second
  // call of the same verb in one run gets the same text again. A test whose answers must differ
  // from call to call needs an AdminCall of its own, as the one for several orgs has.
  std::map<std::string, std::string> answers;
  // In the order sent, so comparing the whole vector checks the count and the sequence as well as
  // the text. The arguments come out with their keys sorted, whatever order the request gave them
  // in, and expected strings must be written that way.
  std::vector<std::string> calls;  // "noun verb {args}"
  // The returned call holds a pointer to this Script, so the Script must stay alive and in place
  // for as long as the call may be used. The tests keep it as a local and use the call within one
  // run.
  AdminCall Call() {
    return [this](std::string_view noun, std::string_view verb,
                  const OpMap& args) -> Result<adminclient::Response> {
      std::string key = std::string(noun) + " " + std::string(verb);
      // Recorded before the answer is looked up, so a verb nobody scripted still shows here. The
      // tests that expect no call at all rely on this: they script nothing, and a stray verb would
      // leave an entry even though it fails on the next lines.
      calls.push_back(key + " " + json::Marshal(args));
      auto it = answers.find(key);
      // Stands in for a call that failed on the way, as opposed to a control that answered with ok
      // false. An operation that sends an unexpected verb thus ends with this text in its error.
      if (it == answers.end()) return Fail("no answer scripted for " + key);
      adminclient::Response r;
      // EXPECT and not ASSERT, because a fatal assertion returns void and can't be used in a
      // lambda that returns a Result. A script that isn't valid JSON marks the test failed and
      // prints the text.
      EXPECT_TRUE(json::Unmarshal(it->second, &r)) << it->second;
      return r;
    };
  }
};

// What one run came to, in a form that compares as text. On success result and secret are set and
// err stays empty; on failure only err is set.
struct OpRan {
  Result<OpOutput> out;
  // A success without secrets gives "{}", while "" means the run failed and there was no output to
  // marshal. Expectations have to keep the two apart.
  std::string result, secret;  // as JSON
  std::string err;
};

// Looks the operation up by name, which must be one in opTable(), and runs it over the script's
// call. The default id matters to the expected calls: operations that pass the request on send it
// as operator_request, or as ref for edge-replace, so "opr_t1" turns up in those strings.
OpRan RunOp(Script& s, std::string_view op, std::string_view args, std::string_view id = "opr_t1") {
  auto spec = opTable().find(op);
  EXPECT_NE(spec, opTable().end()) << op;
  // The arguments go in as the raw JSON text, so parsing and its errors are part of what is
  // tested. An empty string is also passed as it is; several operations take it as no arguments.
  OpRan r{spec->second.run(std::string(id), args, s.Call()), "", "", ""};
  if (r.out) {
    r.result = json::Marshal(r.out->result);
    r.secret = json::Marshal(r.out->secret);
  } else {
    r.err = r.out.error().text();
  }
  return r;
}

// One org for each way a row can bear on a new range: deleted, leaving, active without a range,
// active with one, and active with a range that doesn't parse. The unreadable row has to stay
// last, because the range test cuts it off by searching for the final ",{".
constexpr std::string_view kOrgs =
    R"({"ok":true,"result":[)"
    R"({"id":"org_aaaaaaaa","handle":"gone","status":"deleted","v4_prefix":"100.127.200.0/24"},)"
    R"({"id":"org_bbbbbbbb","handle":"going","status":"leaving","v4_prefix":"100.127.201.0/24"},)"
    R"({"id":"org_cccccccc","handle":"plain","status":"active"},)"
    R"({"id":"org_dddddddd","handle":"acme","status":"active","v4_prefix":"100.127.204.0/24"},)"
    R"({"id":"org_eeeeeeee","handle":"broken","status":"active","v4_prefix":"not a range"}]})";

}  // namespace opchannel_ops_test

using namespace opchannel_ops_test;

// Every argument check refuses before a verb is sent.
TEST(OpChannelOps, ArgumentChecksSendNothing) {
  struct Case {
    std::string op, args, error;
  } cases[] = {
      {"org-create", R"({"handle":"-bad"})", "args: handle"},
      {"org-create", R"({"handle":"acme","extra":1})", "args: json: unknown field \"extra\""},
      {"org-create", R"({"handle":"acme","display_name":"Acme  Ltd"})", ""},
      {"test-org-create",
       R"j({"handle":"lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.0/24"})j",
       "args: handle must be a valid handle starting \"test-\""},
      {"test-org-create",
       R"({"handle":"test-lab","display_name":"Lab","v4_prefix":"100.127.200.0/24"})",
       "args: display_name must end \" (TEST ONLY)\""},
      {"test-org-create",
       R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.0/23"})j",
       "args: v4_prefix must be one IPv4 /24, e.g. 100.127.200.0/24"},
      {"test-org-create",
       R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.1/24"})j",
       "args: v4_prefix must be one IPv4 /24, e.g. 100.127.200.0/24"},
      {"test-org-create",
       R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"10.1.2.0/24"})j",
       "args: v4_prefix must be inside 100.124.0.0/14"},
      {"migrated-org-create",
       R"({"handle":"test-x","display_name":"X","v4_prefix":"100.127.200.0/22"})",
       "args: handle must be a valid handle not starting \"test-\""},
      {"migrated-org-create",
       R"j({"handle":"acme","display_name":"Acme (TEST ONLY)","v4_prefix":"100.127.200.0/22"})j",
       "args: display_name is required and never ends \" (TEST ONLY)\""},
      {"migrated-org-create",
       R"({"handle":"acme","display_name":"Acme","v4_prefix":"100.127.200.0/21"})",
       "args: v4_prefix must be one IPv4 /22, /23 or /24, e.g. 100.127.202.0/23"},
      {"migrated-org-create", R"({"handle":"acme","display_name":"Acme","v4_prefix":"fd00::/48"})",
       "args: v4_prefix must be one IPv4 /22, /23 or /24, e.g. 100.127.202.0/23"},
      {"infra-code", R"({"org":"acme","bound_kind":"router","bound_name":"r1"})",
       "args: org, bound_kind (splash|lighthouse|relay|gateway|edgehost) and bound_name"},
      {"infra-code",
       R"({"org":"acme","bound_kind":"relay","bound_name":"r1","bound_site":"Bad Site"})",
       "args: bound_site is the site's name"},
      {"hosted-relay", R"({"org":"acme"})",
       "args: org (a handle or org id) and hosted (true or false)"},
      {"hosted-relay", R"({"org":"acme","hosted":"yes"})", ""},
      {"edge-replace", R"({"org":"acme","device":"dev_12345678","kind":"gateway"})",
       "args: org (a handle or org id), device (dev_...) and kind (lighthouse, fedlighthouse or "
       "relay)"},
      {"edge-restart", R"({"org":"acme","device":"dev_1","kind":"relay"})",
       "args: org (a handle or org id), device (dev_...) and kind (lighthouse, fedlighthouse or "
       "relay)"},
      {"edge-diag", R"({"org":"acme","device":"dev_12345678","minutes":61})",
       "args: org (a handle or org id), device (a dev_ id) and minutes (0 closes, 1-60 opens)"},
      {"edge-diag", R"({"org":"acme","device":"dev_12345678","minutes":-1})",
       "args: org (a handle or org id), device (a dev_ id) and minutes (0 closes, 1-60 opens)"},
      {"edge-diag", R"({"org":"acme","device":"dev_12345678"})",
       "args: org (a handle or org id), device (a dev_ id) and minutes (0 closes, 1-60 opens)"},
      {"admin-device-revoke", R"({"org":"acme","kid":"k1"})", "args: org and kid"},
      {"org-delete", R"({"org":"acme","confirm":"acme","reason":"r","ticket":"t"})",
       "args: org (the org id, org_...), confirm (the handle), class operator|legal, reason and "
       "ticket"},
      {"org-delete",
       R"({"org":"org_12345678","confirm":"acme","class":"court","reason":"r","ticket":"t"})",
       "args: org (the org id, org_...), confirm (the handle), class operator|legal, reason and "
       "ticket"},
      {"org-delete", R"({"org":"org_12345678","confirm":"acme","reason":"  ","ticket":"t"})",
       "args: org (the org id, org_...), confirm (the handle), class operator|legal, reason and "
       "ticket"},
      {"org-delete-cancel", R"({"org":"acme"})",
       "args: org (the org id, org_...) and class operator|legal"},
      {"org-abandon", R"({"reason":"r","ticket":"t"})",
       "args: either org and confirm, or orgs (1 to 50 of {org, confirm})"},
      {"org-abandon", R"({"org":"org_12345678","confirm":"a","orgs":[],"reason":"r","ticket":"t"})",
       "args: either org and confirm, or orgs (1 to 50 of {org, confirm})"},
      {"org-abandon", R"({"orgs":[],"reason":"r","ticket":"t"})",
       "args: either org and confirm, or orgs (1 to 50 of {org, confirm})"},
      {"org-abandon",
       R"({"orgs":[{"org":"org_12345678","confirm":"a"},{"org":"org_12345678","confirm":"b"}],"reason":"r","ticket":"t"})",
       "args: each org is an org id (org_...), named once, with confirm its handle"},
      {"org-abandon", R"({"org":"org_12345678","confirm":"a","reason":"r","ticket":""})",
       "args: reason and ticket"},
      {"org-recreate", R"({"tombstone":"acme","confirm":"acme","reason":"r","ticket":"t"})",
       "args: tombstone is the deleted org's id (org_...), confirm its handle"},
      {"org-recreate",
       R"({"tombstone":"org_12345678","confirm":"acme","reason":"r","ticket":"t","v4_prefix":"100.127.200.1/24"})",
       "args: v4_prefix is an IPv4 prefix, given masked"},
      {"home-approval-source", R"({"to":"file"})",
       "args: to is db or signed (none: read only), not \"file\""},
      {"home-approval-old-clients", R"({"to":"Serve"})",
       "args: to is serve or refuse (none: read only), not \"Serve\""},
      {"home-approval-audit", R"({"x":true})", "args: json: unknown field \"x\""},
      {"selfserve-limit", R"({"action":"list"})",
       "args: action is show, set, clear, default-set or default-clear"},
      {"selfserve-limit", R"({"action":"set","prefix":"192.0.2.0/24"})", "args: set takes note"},
      {"selfserve-limit", R"({"action":"clear"})", "args: clear takes prefix"},
      {"selfserve-limit", R"({"action":"show","cap":3})", "args: show takes no cap"},
      {"selfserve-limit",
       R"({"action":"set","prefix":"192.0.2.0/24","note":"lab","exempt":true,"cap":3})",
       "args: set takes exactly one of exempt (true) and cap"},
      {"selfserve-limit", R"({"action":"set","prefix":"192.0.2.0/24","note":"lab","exempt":false})",
       "args: set takes exactly one of exempt (true) and cap"},
      {"selfserve-limit", R"({"action":"set","prefix":"192.0.2.0/24","note":"lab","cap":-1})",
       "args: cap is 0 (a block) or more"},
      {"selfserve-limit", R"({"action":"set","prefix":"10.0.0.0/15","note":"lab","cap":1})",
       "args: refused by policy: --prefix: an IPv4 range wider than a /16 needs --wide"},
      {"selfserve-limit", R"({"action":"default-set","note":"lab"})",
       "args: default-set takes cap"},
      {"selfserve-limit", R"({"action":"default-set","note":"lab","cap":0})",
       "args: the default cap is 1 or more (closing sign-up is self_serve: null)"},
  };
  for (const Case& c : cases) {
    // No answers are scripted, so a check that let its case through would end in "no answer
    // scripted for ..." in place of the expected refusal.
    Script s;
    OpRan r = RunOp(s, c.op, c.args);
    if (c.error.empty()) {
      // The start alone still tells a refusal of the arguments from an error of the call, since
      // the script's own failure text doesn't begin with "args: ".
      EXPECT_TRUE(r.err.starts_with("args: ")) << c.op << " " << c.args << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.error) << c.op << " " << c.args;
    }
    // The error alone wouldn't prove that the check came first: an operation could send a verb and
    // refuse afterwards. The empty record does.
    EXPECT_TRUE(s.calls.empty()) << c.op << " " << c.args;
  }
}

// Both operations that are given a range read "org list" first and send "org create" only if
// nothing that still holds a range overlaps it. The cases cover a free range, a taken one and,
// after the loop, a row that can't be read.
TEST(OpChannelOps, TheRangeOfANewOrgMustBeFree) {
  struct Case {
    std::string op, handle, name, prefix, error;
  } cases[] = {
      // Overlaps only the deleted and the leaving org: goes ahead.
      {"migrated-org-create", "newco", "Newco", "100.127.200.0/23", ""},
      {"migrated-org-create", "newco", "Newco", "100.127.204.0/22",
       "v4_prefix 100.127.204.0/22 overlaps org acme's range 100.127.204.0/24"},
      {"test-org-create", "test-lab", "Lab (TEST ONLY)", "100.127.200.0/24", ""},
  };
  for (const Case& c : cases) {
    Script s;
    // The cut below finds the last ",{", the comma before org_eeeeeeee's row, and puts "]}" in
    // place of everything from there on, which closes the list and the answer again. With that row
    // left in, the cases meant to succeed would be refused.
    s.answers["org list"] = kOrgs;
    // No row with an unreadable range in the first cases.
    s.answers["org list"].replace(s.answers["org list"].rfind(",{"), std::string::npos, "]}");
    // The answer repeats the handle and range the case asks for, because the operation compares
    // the range that comes back with the one it sent. A fixed prefix here would fail the cases
    // that are meant to go ahead.
    s.answers["org create"] = R"({"ok":true,"result":{"id":"org_new12345","handle":")" + c.handle +
                              R"(","anchor_kid":"kanchor","v4_prefix":")" + c.prefix +
                              R"(","owner_invite":"inv-1","owner_invite_expires_at":"T",)"
                              R"("owner_handle":"owner"}})";
    OpRan r = RunOp(s, c.op,
                    fmt::format(R"({{"handle":"{}","display_name":"{}","v4_prefix":"{}"}})",
                                c.handle, c.name, c.prefix));
    EXPECT_EQ(r.err, c.error) << c.prefix;
    if (!c.error.empty()) {
      // The one call is the read of "org list": a range that is taken stops the operation before
      // anything is created.
      EXPECT_EQ(s.calls.size(), 1u);
      continue;
    }
    // Fatal, because the lines after it index both calls.
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[0], "org list {}");
    // The two operations differ in one argument each: a test org is sent discoverable, a migrated
    // one carries migrated_from "v0". Each piece is placed where the sorted keys put it,
    // discoverable before display_name and migrated_from between handle and v4_prefix.
    std::string extra = c.op == "test-org-create" ? R"("discoverable":true,)" : "";
    std::string migrated = c.op == "test-org-create" ? "" : R"(,"migrated_from":"v0")";
    EXPECT_EQ(s.calls[1], R"(org create {)" + extra + R"("display_name":")" + c.name +
                              R"(","handle":")" + c.handle + R"(")" + migrated +
                              R"(,"v4_prefix":")" + c.prefix + R"("})");
    // The invite itself appears only here. The result's "next" line names it as "the secret
    // owner_invite" in angle brackets, so that the result can be shown or kept without giving the
    // invite away.
    EXPECT_EQ(r.secret, R"({"owner_invite":"inv-1"})");
    EXPECT_EQ(
        r.result,
        R"({"anchor_kid":"kanchor","handle":")" + c.handle +
            R"(","id":"org_new12345","next":"within 15 minutes: korvel signup --org )" + c.handle +
            R"j( --invite \u003cthe secret owner_invite\u003e (passkey)","owner_handle":"owner",)j"
            R"("owner_invite_expires_at":"T","v4_prefix":")" +
            c.prefix + R"("})");
  }
  // A row whose range can't be read counts as taken.
  Script s;
  s.answers["org list"] = kOrgs;
  OpRan r = RunOp(s, "migrated-org-create",
                  R"({"handle":"newco","display_name":"Newco","v4_prefix":"100.126.0.0/24"})");
  // The row's text is quoted as it came, "not a range", so the operator can see which org to look
  // at and why.
  EXPECT_EQ(r.err, "v4_prefix 100.126.0.0/24 overlaps org broken's range not a range");
  EXPECT_EQ(s.calls.size(), 1u);
}

// Only a deleted or a leaving org frees its range: a status this client
// doesn't know, or none, holds it as a live org's does.
TEST(OpChannelOps, AnUnknownOrgStatusHoldsItsRange) {
  // A status not known here, an empty one and no status key at all. Each piece carries its own
  // trailing comma, so that the empty piece still leaves valid JSON when it is put in before
  // v4_prefix.
  for (std::string status : {R"("status":"retiring",)", R"("status":"",)", ""}) {
    Script s;
    s.answers["org list"] = R"({"ok":true,"result":[{"id":"org_ffffffff","handle":"odd",)" +
                            status + R"("v4_prefix":"100.127.208.0/24"}]})";
    // The very range org odd holds. If the status were taken as freeing it, the operation would go
    // on to "org create", which isn't scripted, and the error would be another one.
    OpRan r = RunOp(s, "migrated-org-create",
                    R"({"handle":"newco","display_name":"Newco","v4_prefix":"100.127.208.0/24"})");
    EXPECT_EQ(r.err, "v4_prefix 100.127.208.0/24 overlaps org odd's range 100.127.208.0/24")
        << status;
    EXPECT_EQ(s.calls.size(), 1u) << status;
  }
}

// The answer checks: what came back is named, and a secret is never
// shown twice.
TEST(OpChannelOps, AnswersThatSayOtherThanAsked) {
  // Each case scripts one verb's answer that is well formed but isn't what was asked for, apart
  // from the refusal by control, which has ok false. The answer "withheld: shown once" in place of
  // a secret marks a replay, and the operation turns it into an error of its own instead of
  // passing the text on as the secret.
  struct Case {
    std::string name, op, args, verb, answer, error;
  } cases[] = {
      {"an old control mints an invite", "org-create", R"({"handle":"acme"})", "org create",
       R"({"ok":true,"result":{"id":"org_12345678","owner_invite":"inv"}})",
       "org create minted an Owner invite: this control predates no_owner_invite"},
      {"the invite replayed", "test-org-create",
       R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.0/24"})j",
       "org create",
       R"({"ok":true,"result":{"owner_invite":"withheld: shown once","v4_prefix":"100.127.200.0/24"}})",
       "done before: the invite is shown once and was withheld on this replay (make a new org)"},
      {"no invite", "test-org-create",
       R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.0/24"})j",
       "org create", R"({"ok":true,"result":{"v4_prefix":"100.127.200.0/24"}})",
       "org create returned no Owner invite"},
      {"another range", "test-org-create",
       R"j({"handle":"test-lab","display_name":"Lab (TEST ONLY)","v4_prefix":"100.127.200.0/24"})j",
       "org create", R"({"ok":true,"result":{"owner_invite":"i","v4_prefix":"100.127.9.0/24"}})",
       "org create answered v4_prefix 100.127.9.0/24, want 100.127.200.0/24"},
      {"the code replayed", "infra-code",
       R"({"org":"acme","bound_kind":"relay","bound_name":"r1"})", "code create",
       R"({"ok":true,"result":{"code":"withheld: shown once"}})",
       "done before: the code is shown once and was withheld on this replay (send a new request "
       "for another)"},
      {"no code", "infra-code", R"({"org":"acme","bound_kind":"relay","bound_name":"r1"})",
       "code create", R"({"ok":true,"result":{"code":7}})", "code create returned no code"},
      {"relay not switched", "hosted-relay", R"({"org":"acme","hosted":true})", "edge relay",
       R"({"ok":true,"result":{"hosted_relay":false}})",
       "edge relay answered hosted_relay false, want true"},
      {"relay answer lacks it", "hosted-relay", R"({"org":"acme","hosted":false})", "edge relay",
       R"({"ok":true,"result":{}})", "edge relay answered hosted_relay <nil>, want false"},
      {"relay answers a text", "hosted-relay", R"({"org":"acme","hosted":true})", "edge relay",
       R"({"ok":true,"result":{"hosted_relay":"true"}})",
       "edge relay answered hosted_relay true, want true"},
      {"diag left open", "edge-diag", R"({"org":"acme","device":"dev_12345678","minutes":0})",
       "edge diag", R"({"ok":true,"result":{"device":"dev_12345678","open":true}})",
       "edge diag answered device dev_12345678 open true, want dev_12345678 open false"},
      {"replace of another device", "edge-replace",
       R"({"org":"acme","device":"dev_12345678","kind":"relay"})", "edge replace",
       R"({"ok":true,"result":{"device":"dev_87654321","kind":"relay","replaced":true}})",
       "edge replace answered map[device:dev_87654321 kind:relay replaced:true], want "
       "dev_12345678's relay replaced"},
      {"restart not done", "edge-restart",
       R"({"org":"acme","device":"dev_12345678","kind":"lighthouse"})", "edge restart",
       R"({"ok":true,"result":{"device":"dev_12345678","kind":"lighthouse"}})",
       "edge restart answered map[device:dev_12345678 kind:lighthouse restarted:<nil>], want "
       "dev_12345678's lighthouse restarted"},
      {"control refuses", "org-delete",
       R"({"org":"org_12345678","confirm":"acme","reason":"r","ticket":"t"})", "org delete",
       R"({"ok":false,"error":"no such org","code":"not_found"})", "no such org (not_found)"},
      {"an unreadable audit", "home-approval-audit", "", "home-approval audit",
       R"({"ok":true,"result":{"pairs":"many"}})",
       "the audit's result: json: cannot unmarshal string into field HomeAuditReport.pairs of "
       "type int64"},
      {"the recreated invite replayed", "org-recreate",
       R"({"tombstone":"org_12345678","confirm":"acme","reason":"r","ticket":"t","apply":true})",
       "org recreate", R"({"ok":true,"result":{"owner_invite":"withheld: shown once"}})",
       "done before: the invite is shown once and was withheld on this replay"},
  };
  for (const Case& c : cases) {
    Script s;
    // The operations that create an org with a given range ask for this list first. Being empty it
    // holds no range, so they get as far as the answer under test; the others don't need it.
    s.answers["org list"] = R"({"ok":true,"result":[]})";
    s.answers[c.verb] = c.answer;
    OpRan r = RunOp(s, c.op, c.args);
    // The whole text is compared because it must name what came back. A missing field prints as
    // <nil>, and the text "true" prints just like the boolean, which is why one case reads
    // "answered hosted_relay true, want true": the value has the wrong type and is refused for it.
    EXPECT_EQ(r.err, c.error) << c.name;
    if (!c.error.empty()) {
      // A failed answer check gives an error and no output at all, so RunOp never fills secret.
      // The first case is the telling one: control did return an invite, "inv", and it must not
      // reach the caller.
      EXPECT_EQ(r.secret, "") << c.name;
    }
  }
}

// The successful path of the operations, one or more cases each: the exact verbs and arguments,
// then the result with the secret apart. Several answers carry a field that must not come through,
// such as "other" for edge-replace and "extra" for org-delete, which shows that those results are
// picked field by field and not copied whole.
TEST(OpChannelOps, WhatTheOperationsSend) {
  struct Case {
    // Some arguments are turned into others on the way. For org-recreate, "migrated":true is sent
    // as migrated_from "v0", and without apply the verb carries "check":true, so the default is a
    // dry run; registry-reserve does the same with append. org-delete-cancel has no verb of its
    // own: it sends "org delete" with cancel true, and class operator if none is given.
    std::string op, args;
    // Only the verbs the case should send. For selfserve-limit this shows when the daily cap is
    // read: set with a cap and default-set need "selfserve show" first, while exempt, clear and
    // default-clear go straight to their verb.
    std::map<std::string, std::string> answers;
    std::vector<std::string> calls;
    // A field the operation expects but the answer lacks is given as null, as anchor_kid is for
    // org-create and status, where it still holds its place in the result. Values can also come
    // from the request: infra-code reports org "acme" as asked, though control answered with the
    // org's id.
    std::string result, secret;
  } cases[] = {
      {"org-create",
       R"({"handle":"acme","display_name":"Acme"})",
       {{"org create", R"({"ok":true,"result":{"id":"org_12345678","handle":"acme"}})"}},
       {R"(org create {"display_name":"Acme","handle":"acme","no_owner_invite":true})"},
       R"({"anchor_kid":null,"handle":"acme","id":"org_12345678"})",
       "{}"},
      {"infra-code",
       R"({"org":"acme","bound_kind":"relay","bound_name":"r1","bound_site":"hq"})",
       {{"code create",
         R"({"ok":true,"result":{"code":"JOIN-1","expires_at":"T","org":"org_12345678"}})"}},
       {R"(code create {"bound_kind":"relay","bound_name":"r1","bound_site":"hq","kind":"infra","org":"acme"})"},
       R"({"bound_kind":"relay","bound_name":"r1","expires_at":"T","org":"acme"})",
       R"({"code":"JOIN-1"})"},
      {"edge-diag",
       R"({"org":"acme","device":"dev_12345678","minutes":0})",
       {{"edge diag",
         R"({"ok":true,"result":{"device":"dev_12345678","open":false,"note":"closed"}})"}},
       {R"(edge diag {"device":"dev_12345678","minutes":0,"org":"acme"})"},
       R"({"device":"dev_12345678","note":"closed","open":false,"org":"acme"})",
       "{}"},
      {"edge-replace",
       R"({"org":"acme","device":"dev_12345678","kind":"fedlighthouse"})",
       {{"edge replace",
         R"({"ok":true,"result":{"device":"dev_12345678","kind":"fedlighthouse","replaced":true,"placement":{"z":1,"a":2},"other":1}})"}},
       {R"(edge replace {"ack_only_live":false,"device":"dev_12345678","kind":"fedlighthouse","org":"acme","ref":"opr_t1"})"},
       R"({"device":"dev_12345678","kind":"fedlighthouse","placement":{"a":2,"z":1},"replaced":true})",
       "{}"},
      {"org-delete",
       R"({"org":"org_12345678","confirm":"acme","class":"legal","reason":"court order","ticket":"T-1"})",
       {{"org delete", R"({"ok":true,"result":{"id":"del_1","state":"pending","extra":1}})"}},
       {R"(org delete {"class":"legal","confirm":"acme","operator_request":"opr_t1","org":"org_12345678","reason":"court order","ticket":"T-1"})"},
       R"({"id":"del_1","state":"pending"})",
       "{}"},
      {"org-delete-cancel",
       R"({"org":"org_12345678"})",
       {{"org delete", R"({"ok":true,"result":{"state":"active"}})"}},
       {R"(org delete {"cancel":true,"class":"operator","operator_request":"opr_t1","org":"org_12345678"})"},
       R"({"state":"active"})",
       "{}"},
      {"admin-device-revoke",
       R"({"org":"acme","kid":"kabcdefghijklmnopqrstuvwxyz"})",
       {{"admin-device revoke", R"({"ok":true})"}},
       {R"(admin-device revoke {"kid":"kabcdefghijklmnopqrstuvwxyz","org":"acme"})"},
       R"({"kid":"kabcdefghijklmnopqrstuvwxyz","org":"acme","status":"revoked"})",
       "{}"},
      {"org-recreate",
       R"({"tombstone":"org_12345678","confirm":"acme","reason":"r","ticket":"t","v4_prefix":"100.127.8.0/24","migrated":true,"apply":true})",
       {{"org recreate",
         R"({"ok":true,"result":{"id":"org_87654321","handle":"acme","owner_invite":"inv-2"}})"}},
       {R"(org recreate {"confirm":"acme","migrated_from":"v0","operator_request":"opr_t1","reason":"r","ticket":"t","tombstone":"org_12345678","v4_prefix":"100.127.8.0/24"})"},
       R"({"handle":"acme","id":"org_87654321","next":"within 15 minutes: korvel signup --org acme --invite \u003cthe secret owner_invite\u003e (passkey); devices re-enrol","tombstone":"org_12345678"})",
       R"({"owner_invite":"inv-2"})"},
      {"org-recreate",
       R"({"tombstone":"org_12345678","confirm":"acme","reason":"r","ticket":"t"})",
       {{"org recreate",
         R"({"ok":true,"result":{"tombstone":"org_12345678","handle":"acme","state":"can recreate"}})"}},
       {R"(org recreate {"check":true,"confirm":"acme","operator_request":"opr_t1","reason":"r","ticket":"t","tombstone":"org_12345678"})"},
       R"({"handle":"acme","state":"can recreate","tombstone":"org_12345678"})",
       "{}"},
      {"home-approval-source",
       "",
       {{"home-approval source",
         R"({"ok":true,"result":{"build":"b","home_approval_source":"db","set":false}})"}},
       {R"(home-approval source {})"},
       R"({"build":"b","home_approval_source":"db","set":false})",
       "{}"},
      {"home-approval-old-clients",
       R"({"to":"refuse"})",
       {{"home-approval old-clients",
         R"({"ok":true,"result":{"home_old_clients":"refuse","set":true}})"}},
       {R"(home-approval old-clients {"to":"refuse"})"},
       R"({"home_old_clients":"refuse","set":true})",
       "{}"},
      {"status",
       "{}",
       {{"org list",
         R"({"ok":true,"result":[{"id":"org_12345678","handle":"acme","status":"active","v4_prefix":"x"},{"id":"org_87654321"}]})"}},
       {R"(org list {})"},
       R"({"count":2,"orgs":[{"anchor_kid":null,"handle":"acme","id":"org_12345678","status":"active"},{"anchor_kid":null,"handle":null,"id":"org_87654321","status":null}]})",
       "{}"},
      {"status",
       "null",
       {{"org list", R"({"ok":true,"result":{"not":"a list"}})"}},
       {R"(org list {})"},
       R"({"count":0,"orgs":[]})",
       "{}"},
      {"registry-reserve",
       "",
       {{"instance registry-reserve", R"({"ok":true,"result":{"ok":true,"would":"reserve"}})"}},
       {R"(instance registry-reserve {"check":true,"prefix":"fd14:4fbb:fff0::/44","purpose":"nat-region"})"},
       R"({"ok":true,"would":"reserve"})",
       "{}"},
      {"registry-reserve",
       R"({"append":true})",
       {{"instance registry-reserve", R"({"ok":true,"result":{}})"}},
       {R"(instance registry-reserve {"prefix":"fd14:4fbb:fff0::/44","purpose":"nat-region"})"},
       "{}",
       "{}"},
      // A cap of 0 is a block; the instance's cap is read first.
      {"selfserve-limit",
       R"({"action":"set","prefix":" 192.0.2.0/24 ","note":"lab block","cap":0})",
       {{"selfserve show", R"({"ok":true,"result":{"per_day":50}})"},
        {"selfserve limit",
         R"({"ok":true,"result":{"prefix":"192.0.2.0/24","cap":0,"set_by":"op"}})"}},
       {R"(selfserve show {})",
        R"(selfserve limit {"cap":0,"note":"lab block","prefix":"192.0.2.0/24"})"},
       R"({"cap":0,"prefix":"192.0.2.0/24","set_by":"op"})",
       "{}"},
      {"selfserve-limit",
       R"({"action":"set","prefix":"10.0.0.0/12","note":"campus","exempt":true,"wide":true})",
       {{"selfserve limit", R"({"ok":true,"result":{"prefix":"10.0.0.0/12","exempt":true}})"}},
       {R"(selfserve limit {"exempt":true,"note":"campus","prefix":"10.0.0.0/12","wide":true})"},
       R"({"exempt":true,"prefix":"10.0.0.0/12"})",
       "{}"},
      // Clearing takes a wide range without wide.
      {"selfserve-limit",
       R"({"action":"clear","prefix":"10.0.0.0/9"})",
       {{"selfserve limit", R"({"ok":true,"result":{}})"}},
       {R"(selfserve limit {"clear":true,"prefix":"10.0.0.0/9"})"},
       R"({"cleared":"10.0.0.0/9"})",
       "{}"},
      {"selfserve-limit",
       R"({"action":"default-set","cap":5,"note":"default"})",
       {{"selfserve show", R"({"ok":true,"result":{"per_day":5}})"},
        {"selfserve default", R"({"ok":true,"result":{"cap":5,"note":"default"}})"}},
       {R"(selfserve show {})", R"(selfserve default {"cap":5,"note":"default"})"},
       R"({"cap":5,"note":"default"})",
       "{}"},
      {"selfserve-limit",
       R"({"action":"default-clear"})",
       {{"selfserve default", R"({"ok":true,"result":{}})"}},
       {R"(selfserve default {"clear":true})"},
       R"({"default_cleared":true})",
       "{}"},
  };
  for (const Case& c : cases) {
    Script s;
    s.answers = c.answers;
    OpRan r = RunOp(s, c.op, c.args);
    // Checked first because it explains the rest: if the operation failed, result and secret are
    // both empty and the later mismatches only follow from that.
    EXPECT_EQ(r.err, "") << c.op << " " << c.args;
    // Compares the order too, so a limit sent before the daily cap was read would fail here even
    // with the right arguments.
    EXPECT_EQ(s.calls, c.calls) << c.op << " " << c.args;
    EXPECT_EQ(r.result, c.result) << c.op << " " << c.args;
    EXPECT_EQ(r.secret, c.secret) << c.op << " " << c.args;
  }
}

// The upper bound for a cap isn't fixed on the operator's side but read from the instance with
// "selfserve show". With per_day 50 a cap of 51 is refused for both actions; the lower bound
// differs, 0 for set, where it means a block, and 1 for default-set.
TEST(OpChannelOps, TheDailyCapBoundsASignUpLimit) {
  struct Case {
    // The last three cases give a per_day that can't serve as a bound: zero, a text and none at
    // all. Their errors don't start with "args: ", since it is control's answer that is wrong and
    // not the request.
    std::string args, show, error;
  } cases[] = {
      {R"({"action":"set","prefix":"192.0.2.0/24","note":"lab","cap":51})",
       R"({"ok":true,"result":{"per_day":50}})",
       "args: cap is 0 (a block) to the instance's daily cap (50)"},
      {R"({"action":"default-set","note":"lab","cap":51})",
       R"({"ok":true,"result":{"per_day":50}})", "args: cap is 1 to the instance's daily cap (50)"},
      {R"({"action":"default-set","note":"lab","cap":1})", R"({"ok":true,"result":{"per_day":0}})",
       "selfserve show answered per_day 0"},
      {R"({"action":"default-set","note":"lab","cap":1})",
       R"({"ok":true,"result":{"per_day":"ten"}})", "selfserve show answered per_day ten"},
      {R"({"action":"default-set","note":"lab","cap":1})", R"({"ok":true,"result":{}})",
       "selfserve show answered per_day <nil>"},
  };
  for (const Case& c : cases) {
    Script s;
    s.answers["selfserve show"] = c.show;
    OpRan r = RunOp(s, "selfserve-limit", c.args);
    EXPECT_EQ(r.err, c.error) << c.args;
    // The bound is checked between the two calls, so after a refusal the read is the only verb in
    // the record and no limit has been changed.
    EXPECT_EQ(s.calls, std::vector<std::string>{"selfserve show {}"}) << c.args;
  }
}

// With orgs, one org's refusal doesn't stop the run: it is written into that org's row and the
// next org is still sent. With a single org and confirm, the same refusal is the error of the
// whole operation.
TEST(OpChannelOps, AbandoningSeveralOrgsRecordsEachRefusal) {
  // Both the dry run and the real one, which differ in "applied" in the result and in the check
  // argument sent.
  for (bool apply : {false, true}) {
    Script s;
    int n = 0;
    // Script answers by verb, and all three calls here are the same verb, so this call counts them
    // to refuse just the second.
    AdminCall call = [&](std::string_view noun, std::string_view verb,
                         const OpMap& args) -> Result<adminclient::Response> {
      // Only the arguments are kept, without noun and verb, so the expected text further down
      // starts at the brace.
      s.calls.push_back(json::Marshal(args));
      // A refusal is an answer that came back without ok, not a failed call. Its error and code
      // are joined in the org's row as "org is busy (busy)".
      if (++n == 2) return adminclient::Response{.error = "org is busy", .code = "busy"};
      std::string org(args.at("org").as_string());
      // Echoes the org it was asked about, so each row of the result can be matched to its call.
      // The "x" is there to be dropped from the row.
      return adminclient::Response{
          .ok = true,
          .result = json::RawJson{R"({"org":")" + org + R"(","state":"abandoned","x":1})"}};
    };
    // Braces that belong to the JSON are doubled for fmt; the single {} after "apply" takes the
    // flag as true or false.
    std::string args = fmt::format(
        R"({{"orgs":[{{"org":"org_aaaaaaaa","confirm":"a"}},)"
        R"({{"org":"org_bbbbbbbb","confirm":"b"}},{{"org":"org_cccccccc","confirm":"c"}}],)"
        R"("reason":"unpaid","ticket":"T-9","apply":{}}})",
        apply);
    // Run straight from the table because RunOp only takes a Script's own call. The id differs
    // from RunOp's default and must come back as operator_request.
    Result<OpOutput> out = opTable().find("org-abandon")->second.run("opr_ab1", args, call);
    ASSERT_TRUE(out) << out.error().text();
    // count takes in the refused org, so 3 orgs with 1 refused means 2 went through. The refused
    // row has the handle from the request's confirm, as control's refusal carries no fields to
    // fill it from.
    EXPECT_EQ(
        json::Marshal(out->result),
        fmt::format(
            R"({{"applied":{},"count":3,"orgs":[{{"org":"org_aaaaaaaa","state":"abandoned"}},)"
            R"j({{"error":"org is busy (busy)","handle":"b","org":"org_bbbbbbbb"}},)j"
            R"({{"org":"org_cccccccc","state":"abandoned"}}],"refused":1}})",
            apply));
    // Three calls although the second was refused, which is the proof that the run went on. It is
    // fatal because the next check reads the first call.
    ASSERT_EQ(s.calls.size(), 3u);
    // The form with several orgs adds "hold":true to each verb; the single form at the end of this
    // test doesn't send it. "check":true is there only without apply, and sorts ahead of confirm.
    EXPECT_EQ(s.calls[0],
              fmt::format(R"({{{}"confirm":"a","hold":true,"operator_request":"opr_ab1",)"
                          R"("org":"org_aaaaaaaa","reason":"unpaid","ticket":"T-9"}})",
                          apply ? "" : R"("check":true,)"));
  }
  // The single form: a refusal is the operation's error.
  Script s;
  s.answers["org abandon"] = R"({"ok":false,"error":"confirm does not match","code":"refused"})";
  OpRan r =
      RunOp(s, "org-abandon", R"({"org":"org_aaaaaaaa","confirm":"a","reason":"r","ticket":"t"})");
  EXPECT_EQ(r.err, "confirm does not match (refused)");
  // No apply was given, so this is a dry run as well, and the refusal is still reported as an
  // error.
  EXPECT_EQ(s.calls, std::vector<std::string>{
                         R"(org abandon {"check":true,"confirm":"a","operator_request":"opr_t1",)"
                         R"("org":"org_aaaaaaaa","reason":"r","ticket":"t"})"});
}

// The operation reads control's full report and answers with core::Summary of it. The report is
// marshalled here by the same type the operation reads it back into, so the test follows changes
// to the report's fields.
TEST(OpChannelOps, TheAuditAnswersItsSummary) {
  core::HomeAuditReport report{.build = "b1", .pairs = 3, .agree = 2};
  // One difference is added to go with the counts: 3 pairs of which 2 agree leave 1.
  report.differences.push_back(core::HomeAuditPair{.org = "o", .reason = "home rows disagree"});
  Script s;
  s.answers["home-approval audit"] = R"({"ok":true,"result":)" + json::Marshal(report) + "}";
  OpRan r = RunOp(s, "home-approval-audit", "");
  ASSERT_EQ(r.err, "");
  // Copied into an OpMap so that both sides are marshalled from the same kind of map and the order
  // in which Summary lists its entries doesn't matter.
  OpMap want;
  for (auto& [k, v] : core::Summary(report)) want[k] = v;
  EXPECT_EQ(r.result, json::Marshal(want));
  // The comparison above takes its expectation from Summary itself and would also hold for an
  // empty one. This pins one real number from the report.
  EXPECT_NE(r.result.find(R"("pairs":3)"), std::string::npos) << r.result;
  // A transport failure comes back as it is.
  Script none;
  // The failure keeps its own text, without the "the audit's result: " that is put before an
  // answer that can't be read.
  EXPECT_EQ(RunOp(none, "home-approval-audit", "{}").err,
            "no answer scripted for home-approval audit");
}

// The channel's id shapes at their edges: an id of the shape goes to
// control; any other is refused before a verb is sent.
TEST(OpChannelOps, IdShapesAtTheirEdges) {
  // Builds an id of an exact length: of("org_", 8, 'a') is "org_aaaaaaaa", with 8 characters after
  // the prefix. The lengths sit on both sides of each limit.
  auto of = [](std::string head, size_t n, char fill) { return head + std::string(n, fill); };
  // The cases pin these shapes: org_ or dev_ and then 8 to 40 letters or digits, or k and then 20
  // to 60 characters. For a key, 'a', 'q', 'z' and '7' pass while '1', '8' and a capital don't, as
  // in the lower-case base32 alphabet. Those last three bring the tail up to 20, so it is the
  // character and not the length that is refused.
  struct Case {
    std::string kind, id;
    bool sent;
  } cases[] = {
      {"org", of("org_", 7, 'a'), false},
      {"org", of("org_", 8, 'a'), true},
      {"org", of("org_", 40, 'Z'), true},
      {"org", of("org_", 41, 'a'), false},
      {"org", "org_abc", false},
      {"org", "org_0aZ9bY8c", true},
      {"org", "org_abcd_efgh", false},
      {"org", "org_abcd-efgh", false},
      {"org", "ORG_12345678", false},
      {"device", of("dev_", 7, '1'), false},
      {"device", of("dev_", 8, '1'), true},
      {"device", of("dev_", 26, 'A'), true},
      {"device", of("dev_", 40, 'z'), true},
      {"device", of("dev_", 41, 'z'), false},
      {"device", "dev_1234567.", false},
      {"key", of("k", 19, 'a'), false},
      {"key", of("k", 20, 'a'), true},
      {"key", of("k", 21, 'q'), true},
      {"key", of("k", 26, '7'), true},
      {"key", of("k", 60, 'z'), true},
      {"key", of("k", 61, 'z'), false},
      {"key", of("k", 19, 'a') + "1", false},
      {"key", of("k", 19, 'a') + "8", false},
      {"key", of("k", 19, 'a') + "A", false},
      {"key", of("K", 20, 'a'), false},
  };
  for (const Case& c : cases) {
    Script s;
    std::string op, args, refusal;
    if (c.kind == "org") {
      // Needs nothing but the org id, as class has a default, so the shape of the id alone decides
      // between sending and refusing. Operations that also accept a handle wouldn't show this.
      op = "org-delete-cancel";
      args = R"({"org":")" + c.id + R"("})";
      refusal = "args: org (the org id, org_...) and class operator|legal";
      s.answers["org delete"] = R"({"ok":true,"result":{}})";
    } else if (c.kind == "device") {
      op = "edge-diag";
      args = R"({"org":"acme","minutes":0,"device":")" + c.id + R"("})";
      refusal =
          "args: org (a handle or org id), device (a dev_ id) and minutes (0 closes, 1-60 opens)";
      // Has to repeat the device and say open false: minutes 0 asks for closing, and the answer
      // check would otherwise fail an id whose shape is good.
      s.answers["edge diag"] = R"({"ok":true,"result":{"open":false,"device":")" + c.id + R"("}})";
    } else {
      op = "admin-device-revoke";
      args = R"({"org":"acme","kid":")" + c.id + R"("})";
      refusal = "args: org and kid";
      // No result is needed here: this operation builds its own from the request and adds the
      // status "revoked".
      s.answers["admin-device revoke"] = R"({"ok":true})";
    }
    OpRan r = RunOp(s, op, args);
    if (c.sent) {
      EXPECT_TRUE(r.out) << c.id << ": " << r.err;
      // Together with the success above, this shows that the id was accepted as well as sent, in a
      // single verb.
      EXPECT_EQ(s.calls.size(), 1u) << c.id;
    } else {
      // The refusal is one text for all of the operation's arguments. The others in each request
      // are valid, so it can only be the id that caused it.
      EXPECT_EQ(r.err, refusal) << c.id;
      EXPECT_TRUE(s.calls.empty()) << c.id;
    }
  }
}

}  // namespace korvel::cli
