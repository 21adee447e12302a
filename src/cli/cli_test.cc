/*
 * Checks the client from two sides. Plain tests call the answer, exit code and argument functions
 * directly, while the CliTest cases run whole command lines with Exec against a fake admin API.
 * The API's handler chooses the reply, and its log of Seen requests shows what was sent and
 * whether it came over the socket, so a case can also prove that nothing went out. Some handlers
 * capture a local by reference, and the test changes that local to change the next reply. The last
 * tests share two helpers for showing that a refused line leaves requests and files as they were.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.h"
#include "cli/answer.h"
#include "cli/sso_cmd.h"
#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace {

using testing::CliTest;
using testing::Exec;
using testing::Reply;
using testing::Seen;

TEST(CliAnswers, CodesGiveTheTableExitCodes) {
  struct Case {
    bool ok;
    std::string code;
    int exit;
  } cases[] = {
      {true, "", 0},
      {false, "busy", 1},
      {false, "error", 1},
      {false, "", 1},  // a failure without a code is never success
      {false, "refused", 2},
      {false, "step_up", 2},
      {false, "counter_stale", 2},
      {false, "secret_found", 2},
      {true, "pending", 3},
      {false, "not_found", 4},
      {false, "cli_outdated", 4},
      {false, "conflict", 5},
      {false, "name_taken", 5},
  };
  // Neither field settles the exit alone: ok with "pending" gives 3, and a failure with an empty
  // code gives 1.
  for (const Case& c : cases) {
    Response r;
    r.ok = c.ok;
    r.code = c.code;
    EXPECT_EQ(exitFor(r), c.exit) << c.ok << " " << c.code;
  }
  // The help document's table is the same one, row for row.
  for (const exitInfo& row : exitTable())
    for (const std::string& code : row.codes) EXPECT_EQ(exitForCode(code), row.code) << code;
}

TEST(CliAnswers, UnauthorizedWordsForA401) {
  struct Case {
    std::string code, error, want_code, want_error;
  } cases[] = {
      {"session_idle", "x", "session_idle", "unauthenticated: sign in again (korvel login)"},
      {"device_revoked", "this device was revoked", "device_revoked", "this device was revoked"},
      {"device_revoked", "", "refused", "unauthenticated: sign in again (korvel login)"},
      {"counter_replay", "", "counter_replay",
       "unauthenticated: another korvel process used this profile at the same moment: run the "
       "command again"},
      {"counter_stale", "", "counter_stale",
       "unauthenticated: this request waited while later ones from this profile went through: run "
       "the command again"},
      {"", "", "refused", "unauthenticated: sign in again (korvel login)"},
  };
  // The rows differ in what survives. "session_idle" keeps its code but loses the text "x".
  // "device_revoked" keeps its own text, yet with an empty text it falls back to "refused". The
  // two counter codes get words that ask for another run, as signing in again isn't the remedy.
  for (const Case& c : cases) {
    Response in;
    in.code = c.code;
    in.error = c.error;
    // Filled in so that the last check means something: unauthorized has to drop a result that was
    // there.
    in.result = json::RawJson{"{\"a\":1}"};
    Response got = unauthorized(in);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.code, c.want_code);
    EXPECT_EQ(got.error, c.want_error);
    EXPECT_TRUE(got.result.text.empty());
  }
}

TEST(CliAnswers, EmitJSONIndentsByTwoSpaces) {
  testing::Output f;
  Response r;
  r.ok = true;
  r.result = json::RawJson{R"({"a":[1,2],"b":"<"})"};
  emitJSON(f.f(), r);
  EXPECT_EQ(f.text(),
            "{\n  \"ok\": true,\n  \"result\": {\n    \"a\": [\n      1,\n      2\n    ],\n    "
            "\"b\": \"\\u003c\"\n  }\n}\n");
}

TEST(CliVerbArgs, TypesOnlyTheGivenFlags) {
  adminapi::Verb v;
  v.noun = "x";
  v.verb = "y";
  // One argument of each type, with the expected outcome of a row depending only on which name it
  // gives.
  v.args = {{"n", "int"}, {"j", "json"}, {"l", "list"}, {"b", "bool"}, {"s", "string"}};
  std::string file = "/tmp/korvel-cli-verbargs.json";
  // The space after the colon is deliberate: the same space is expected in the argument, which
  // shows that a file's text is passed on unchanged.
  ASSERT_TRUE(WriteFileDurable(file, R"({"k": 1})"));
  struct Case {
    std::string name, value;
    std::string want;  // the argument's JSON, or the error text
    bool error = false;
  } cases[] = {
      {"n", "12", "12"},
      {"n", "12a", "--n must be an integer", true},
      {"n", "", "--n must be an integer", true},
      {"j", R"({"a":1})", R"({"a":1})"},
      {"j", "{nope", "--j must be JSON (or @file)", true},
      {"j", "@" + file, R"({"k": 1})"},
      {"l", " a , ,b ", R"(["a","b"])"},
      {"l", " , ", "null"},
      {"s", "a\"b", R"("a\"b")"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> strs{{c.name, c.value}};
    // Only the row's own flag is in the given set although v declares five, so a size of 1 proves
    // that the other four made no argument.
    Result<adminclient::Args> got = verbArgs({c.name}, strs, {}, v);
    if (c.error) {
      ASSERT_FALSE(got) << c.name << "=" << c.value;
      EXPECT_EQ(got.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->at(c.name).text, c.want) << c.name << "=" << c.value;
  }
  // A missing file gives the read error's own text.
  Result<adminclient::Args> missing = verbArgs({"j"}, {{"j", "@/nonexistent/korvel.json"}}, {}, v);
  ASSERT_FALSE(missing);
  // The expected text is taken from ReadFile itself, so the test pins that verbArgs passes the
  // error on, not how the error is worded.
  EXPECT_EQ(missing.error().text(), ReadFile("/nonexistent/korvel.json").error().text());
  // Flags not given make no argument; a given switch is a JSON boolean.
  Result<adminclient::Args> some = verbArgs({"b"}, {{"s", "unused"}}, {{"b", true}}, v);
  ASSERT_TRUE(some);
  // "s" has a value in the string map but isn't in the given set, and it must not appear. The set
  // decides, not the maps.
  EXPECT_EQ(json::Marshal(*some), R"({"b":true})");
  std::remove(file.c_str());
}

TEST_F(CliTest, RecognisesTheCommand) {
  auto& api = API([](const Seen&) { return Reply(R"({"ok":true})"); });
  (void)api;
  struct Case {
    Words words;
    int code;
    std::string out_has, err_has, path;  // path: the request sent, "" none
  } cases[] = {
      {{"device"},
       1,
       "",
       "usage: korvel device <verb> [flags]  (korvel help --json lists every verb)\n",
       ""},
      {{"edge", "site-node", "show", "--org", "o", "--socket", Socket()},
       0,
       "\"ok\": true",
       "",
       "/v1/admin/edge/site-node show"},
      {{"edge", "site-node", "--org", "o", "--socket", Socket()},
       4,
       R"(unknown command \"edge\" \"site-node\")",
       "",
       ""},
      {{"audit", "verify", "--org", "o", "--socket", Socket()},
       0,
       "",
       "",
       "/v1/admin/audit/verify"},
      {{"org", "show", "--help", "--socket", Socket()},
       0,
       R"("usage": "korvel org show --org \u003cstring\u003e")",
       "",
       ""},
      {{"org", "show", "--bogus", "--socket", Socket()},
       1,
       "",
       "flag provided but not defined: -bogus",
       ""},
      {{"org", "show", "-h"}, 1, "", "Usage of korvel org show:", ""},
      {{"org", "show", "--org", "o"},
       1,
       "no admin socket or profile: --socket / KORVEL_ADMIN_SOCKET, or --profile / KORVEL_PROFILE",
       "",
       ""},
  };
  for (const Case& c : cases) {
    // The log is shared by all rows, so each row counts from where the last one ended. One more
    // entry means exactly one request, and an equal count means none.
    size_t before = api_->All().size();
    testing::Outcome o = Exec(c.words);
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    EXPECT_EQ(o.code, c.code) << line << o.out << o.err;
    // An empty out_has or err_has is found at position 0, so such a row makes no demand on that
    // stream.
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << line << o.out;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << line << o.err;
    std::vector<Seen> seen = api_->All();
    if (c.path.empty()) {
      EXPECT_EQ(seen.size(), before) << line;
    } else {
      ASSERT_EQ(seen.size(), before + 1) << line;
      // The log holds the path decoded: callAdmin sends "site-node%20show" and the row expects
      // "site-node show".
      EXPECT_EQ(seen.back().path, c.path);
      EXPECT_TRUE(seen.back().local);
    }
  }
  // The noun's help lists that noun's commands only.
  testing::Outcome nounHelp = Exec({"org", "--help"});
  EXPECT_EQ(nounHelp.code, 0) << nounHelp.out;
  // runCLI handles "org setup" itself, before the table lookup, yet it must be listed beside the
  // noun's admin verbs.
  EXPECT_NE(nounHelp.out.find("\"verb\": \"setup\""), std::string::npos);
  EXPECT_EQ(nounHelp.out.find("\"noun\": \"device\""), std::string::npos);
}

TEST_F(CliTest, SocketCallSendsTheRequestAndMapsTheAnswer) {
  std::string answer = R"({"ok":false,"error":"busy now","code":"busy"})";
  // The handler captures answer by reference, so each later assignment to it sets what the next
  // command receives.
  auto& api = API([&](const Seen&) { return Reply(answer); });
  testing::Outcome o =
      Exec({"org", "set", "--org", "o", "--key", "k", "--value", "[1, 2]", "--reset",
            "--idempotency-key", "ik", "--dry-run", "--socket", Socket(), "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, answer + "\n");
  std::vector<Seen> seen = api.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/admin/org/set");
  // The arguments come out sorted by name, not in the order of the line. "[1, 2]" is sent as
  // [1,2], the switch as a JSON true, and the empty nonce is left out. --socket and --json steer
  // the client alone and don't appear.
  EXPECT_EQ(
      seen[0].body,
      R"({"args":{"key":"k","org":"o","reset":true,"value":[1,2]},"idempotency_key":"ik","dry_run":true})");

  answer = R"({"ok":false,"error":"taken","code":"name_taken"})";
  // The code decides between failures: "busy" above exits 1 and "name_taken" exits 5, though both
  // responses have ok false.
  EXPECT_EQ(Exec({"org", "show", "--org", "o", "--socket", Socket()}).code, 5);
  // A failure without a code exits 1, the answer printed as it came.
  answer = R"({"ok":false,"error":"no code"})";
  testing::Outcome bare = Exec({"org", "show", "--org", "o", "--socket", Socket(), "--json"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.out, answer + "\n");
  answer = "not json";
  // HTTP 200 isn't enough. A body that can't be read as an answer becomes an error of the client's
  // own, which names the socket and the content type but doesn't quote the body.
  testing::Outcome garbled = Exec({"org", "show", "--org", "o", "--socket", Socket(), "--json"});
  EXPECT_EQ(garbled.code, 1);
  EXPECT_EQ(garbled.out, R"({"ok":false,"error":"admin API: HTTP 200: the admin socket )" +
                             Socket() +
                             R"x( answered application/json, not the admin API's JSON (is that )x"
                             R"x(control's admin API?)","code":"error"})x"
                             "\n");
}

TEST_F(CliTest, AnExplicitSocketWinsAndAProfileWinsOverTheEnvironmentSocket) {
  auto& api = API([](const Seen&) { return Reply(R"({"ok":true})"); });
  // The profile points at the same fake API that listens on the socket, so both routes end in one
  // log and the local field tells them apart.
  std::string path = MakeProfile(api.URL());
  ::setenv("KORVEL_ADMIN_SOCKET", Socket().c_str(), 1);
  ::setenv("KORVEL_PROFILE", path.c_str(), 1);
  // Neither --socket nor --profile is on this line, so the choice is between the two environment
  // variables.
  testing::Outcome through = Exec({"org", "show", "--org", "org_a"});
  EXPECT_EQ(through.code, 0);
  // The socket the environment names is passed over, and the line says so.
  EXPECT_EQ(through.err, "korvel: through the profile " + path + ", not the admin socket " +
                             Socket() + " (KORVEL_ADMIN_SOCKET): --socket " + Socket() +
                             " acts as the instance operator\n");
  // KORVEL_PROFILE is still set here, so the flag has to beat it. The notice is absent because it
  // is meant for a socket that was passed over.
  testing::Outcome operatorCall = Exec({"org", "show", "--org", "org_a", "--socket", Socket()});
  EXPECT_EQ(operatorCall.code, 0);
  EXPECT_EQ(operatorCall.err, "");
  std::vector<Seen> seen = api.All();
  // Two commands must give two entries, in order: the first came through the profile's URL and the
  // second over the socket.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].local);
  EXPECT_NE(seen[0].body.find(R"("args":{"org":"org_a"})"), std::string::npos) << seen[0].body;
  EXPECT_TRUE(seen[1].local);
}

TEST_F(CliTest, ProfileCallsKeepTheCounterAndRewrite401s) {
  std::string answer = R"({"ok":false,"error":"expired","code":"session_expired"})";
  int status = 401;
  // Both the body and the status are captured by reference, which lets the second half of the test
  // turn the 401 into a success.
  auto& api = API([&](const Seen&) { return Reply(answer, status); });
  std::string path = MakeProfile(api.URL());
  testing::Outcome o = Exec({"org", "show", "--org", "org_a", "--profile", path, "--json"});
  // unauthorized replaces "expired" with the sign-in advice but keeps the code "session_expired",
  // and that code gives exit 2.
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(
      o.out,
      R"x({"ok":false,"error":"unauthenticated: sign in again (korvel login)","code":"session_expired"})x"
      "\n");
  // Loaded from disk again, because the next run of the client sees only what Keep wrote there.
  Result<cliprofile::Profile> after = cliprofile::Load(path);
  ASSERT_TRUE(after);
  EXPECT_GE(after->Ctr, 1u) << "the refused call's counter is kept";
  uint64_t ctr = after->Ctr;

  // An answered call keeps the session and moves the counter on.
  answer = R"({"ok":true})";
  status = 200;
  EXPECT_EQ(Exec({"org", "show", "--org", "org_a", "--profile", path}).code, 0);
  after = cliprofile::Load(path);
  ASSERT_TRUE(after);
  // Strictly greater, since a second call that signed with the same counter value would count as a
  // replay.
  EXPECT_GT(after->Ctr, ctr);
  // The session outlives the 401 as well: in callProfile only "session end" clears it.
  EXPECT_EQ(after->session, "sess_1");
}

// What a person sees when control's admin API answers with something that
// isn't its JSON: a front's error page while control is down, or a page of
// anything else. The body is never shown; the API's own JSON still is.
TEST_F(CliTest, AnAnswerThatIsNotTheAPIsIsSaidInTheClientsWords) {
  // The title and the tags give the loop at the end something to search for, should a body leak
  // into the output.
  const std::string page =
      "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1>"
      "<hr><center>the front</center></body></html>\n";
  net::Response answer;
  auto& api = API([&](const Seen&) { return answer; });
  const std::string path = MakeProfile(api.URL());
  const std::string behind = "control didn't answer behind " + api.URL();
  const std::string notJSON = "admin API: HTTP 200: " + api.URL() +
                              " answered text/html, not the admin API's JSON (is that control's "
                              "admin API?)";
  // Builds the complete line that --json prints for a failure with code "error", newline included,
  // so the rows can compare whole outputs and not fragments.
  auto failed = [](const std::string& error) {
    return R"({"ok":false,"error":)" + json::Marshal(error) +
           R"(,"code":"error"})"
           "\n";
  };
  // The three gateway statuses share one sentence and differ only in the number, so 502, 503 and
  // 504 can use the same builder.
  auto gateway = [&](int status) {
    return behind + " (HTTP " + std::to_string(status) +
           "): the front there answered for it (is korvel control running behind it?)";
  };
  const std::string verbs = "reading control's verbs: ";
  // Status and body are judged together. A 503 page reads as control being away, while a 503 that
  // carries the API's own JSON is passed on as "busy". A 502 in JSON of another shape still counts
  // as the front's. A content type with markup in it is named only as "something".
  struct Case {
    std::string name;
    net::Response answer;
    int code;
    std::string command;  // device list's answer printed
    std::string version;  // version --server's
  } cases[] = {
      {"a front's 502 page", net::MakeResponse(502, "text/html", page), 1, failed(gateway(502)),
       failed(verbs + gateway(502))},
      {"a front's 503 page", net::MakeResponse(503, "text/html; charset=utf-8", page), 1,
       failed(gateway(503)), failed(verbs + gateway(503))},
      {"a front's 504 page", net::MakeResponse(504, "text/html", page), 1, failed(gateway(504)),
       failed(verbs + gateway(504))},
      {"a 502 in JSON that isn't the API's",
       net::MakeResponse(502, "application/json", R"({"message":"Bad Gateway"})"), 1,
       failed(gateway(502)), failed(verbs + gateway(502))},
      {"a page with 200", net::MakeResponse(200, "text/html", page), 1, failed(notJSON),
       failed(verbs + notJSON)},
      {"a 404 page with a content type that can't be shown",
       net::MakeResponse(404, "text/<b>html</b>", page), 1,
       failed("admin API: HTTP 404: " + api.URL() +
              " answered something, not the admin API's JSON (is that control's admin API?)"),
       failed(verbs + "admin API: HTTP 404: " + api.URL() +
              " answered something, not the admin API's JSON (is that control's admin API?)")},
      {"the API's own error with 500",
       Reply(R"({"ok":false,"error":"the store is down","code":"error"})", 500), 1,
       R"({"ok":false,"error":"the store is down","code":"error"})"
       "\n",
       failed(verbs + "admin API: HTTP 500")},
      {"the API's busy with 503",
       Reply(R"({"ok":false,"error":"busy: try again","code":"busy"})", 503), 1,
       R"({"ok":false,"error":"busy: try again","code":"busy"})"
       "\n",
       failed(verbs + "admin API: HTTP 503")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put in place before either command runs, as both have to meet the same reply.
    answer = c.answer;
    testing::Outcome listed =
        Exec({"device", "list", "--org", "team", "--profile", path, "--json"});
    EXPECT_EQ(listed.code, c.code);
    EXPECT_EQ(listed.out, c.command);
    // The same reply reads differently here: where "device list" passes on the API's own error,
    // this command gives only its prefix and the HTTP status.
    testing::Outcome version = Exec({"version", "--server", "--profile", path, "--json"});
    EXPECT_EQ(version.code, c.code);
    EXPECT_EQ(version.out, c.version);
    for (const std::string& printed : {listed.out, listed.err, version.out, version.err}) {
      EXPECT_EQ(printed.find("Bad Gateway"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("\\u003c"), std::string::npos) << printed;
      EXPECT_EQ(printed.find('<'), std::string::npos) << printed;
    }
  }
}

TEST_F(CliTest, ApprovalHintGoesToStandardErrorBeforeTheAnswer) {
  EXPECT_EQ(approvalHint("approval", "list"),
            "korvel: admin devices waiting for approval aren't listed here: korvel admin-device "
            "list");
  EXPECT_EQ(approvalHint("approval", "pairs"),
            "korvel: an admin device waiting on its own (with no tech-device request) isn't "
            "listed here: korvel admin-device list");
  // An empty string is what finish takes as no hint. "deny" shares its noun with the two verbs
  // above, so matching the noun alone would be wrong.
  EXPECT_EQ(approvalHint("approval", "deny"), "");
  EXPECT_EQ(approvalHint("device", "list"), "");
}

// Every file under dir, by path relative to it.
std::set<std::string> FilesUnder(const std::string& dir) {
  // The set is ordered by path, so two scans compare equal whatever order the directory is walked
  // in. It holds paths and not contents; a test that cares about contents has to read the file
  // itself.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.insert(std::filesystem::relative(e.path(), dir).string());
  return out;
}

// The line is a usage error: exit 1, no answer, the parser's refusal of
// word and then the usage of the flag set named usage on standard error.
void ExpectStrayWordRefused(const Words& words, const std::string& word, const std::string& usage) {
  testing::Outcome o = Exec(words);
  std::string line;
  for (const auto& w : words) line += w + " ";
  EXPECT_EQ(o.code, 1) << line << o.out;
  EXPECT_EQ(o.out, "") << line;
  // Only the beginning of standard error is compared. The flags listed after the usage heading can
  // change without breaking the callers.
  const std::string want = "unexpected word \"" + word +
                           "\": only flags follow the command (a switch takes its value as "
                           "-name=false)\nUsage of " +
                           usage + ":\n";
  EXPECT_TRUE(o.err.starts_with(want)) << line << o.err;
}

// A word left after the flags would end the parsing there and drop every
// flag after it, --dry-run among them: the line is a usage error and
// nothing is sent or written.
TEST_F(CliTest, AWordLeftAfterTheFlagsSendsNothing) {
  // The handler would accept whatever arrives, so a row can't pass because the API turned it down.
  auto& api = API([](const Seen&) { return Reply(R"({"ok":true})"); });
  ::setenv("KORVEL_ADMIN_SOCKET", Socket().c_str(), 1);

  // The same line without the stray word goes out as a dry run.
  testing::Outcome clean =
      Exec({"rule", "add", "--org", "demo", "--ports", "22", "--proto", "tcp", "--dry-run"});
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  // This request proves that the line is complete without the stray word. It also stays in the
  // log, so the checks further down expect a count of 1 and not 0.
  ASSERT_EQ(api.All().size(), 1u);
  EXPECT_NE(api.All()[0].body.find(R"("dry_run":true)"), std::string::npos) << api.All()[0].body;

  struct Case {
    Words words;
    std::string word;
    std::string usage;  // the flag set whose usage follows
  } cases[] = {
      {{"rule", "add", "--org", "demo", "--ports", "22", "--proto", "tcp", "oops", "--dry-run"},
       "oops",
       "korvel rule add"},
      {{"rule", "add", "--org", "demo", "--dry-run", "--ports", "22", "--proto", "tcp", "oops"},
       "oops",
       "korvel rule add"},
      {{"org", "create", "--handle", "x1", "--discoverable", "maybe", "--dry-run"},
       "maybe",
       "korvel org create"},
      {{"org", "create", "--handle", "x1", "--", "--dry-run"}, "--dry-run", "korvel org create"},
      {{"org", "show", "oops", "--org", "o"}, "oops", "korvel org show"},
  };
  // The rows place the word before and after --dry-run and straight after the verb. "maybe" is
  // stray because a switch takes its value only in the "=" form. After "--" even "--dry-run"
  // counts as a plain word.
  for (const Case& c : cases) ExpectStrayWordRefused(c.words, c.word, c.usage);
  EXPECT_EQ(api.All().size(), 1u) << "a refused line sent nothing";

  // Through a profile too: nothing signed, the counter as it was.
  ::unsetenv("KORVEL_ADMIN_SOCKET");
  std::string profile = MakeProfile(api.URL());
  // The counter lives in this file, so equal text before and after shows that no value was used
  // up.
  std::string before = *ReadFile(profile);
  ExpectStrayWordRefused({"org", "show", "--profile", profile, "oops", "--org", "org_a"}, "oops",
                         "korvel org show");
  EXPECT_EQ(api.All().size(), 1u);
  EXPECT_EQ(*ReadFile(profile), before);
}

// The local commands that take no words of their own refuse one the same
// way, before they read, send or write anything.
TEST_F(CliTest, LocalCommandsRefuseAWordLeftAfterTheirFlags) {
  auto& api = API([](const Seen&) { return Reply(R"({"ok":true,"result":[]})"); });
  std::string profile = MakeProfile(api.URL());
  std::filesystem::create_directories(dir_ + "/in");
  const std::string plan = dir_ + "/in/plan.json", batch = dir_ + "/in/batch.txt",
                    requests = dir_ + "/in/requests.json";
  {
    // Each stream is a temporary that closes at the end of its statement, so the inputs are
    // complete on disk before a command could read them.
    std::ofstream(plan) << R"({"writes": []})";
    std::ofstream(batch) << "rule add --ports 22 --proto tcp\nrule add --ports 23 --proto tcp\n";
    std::ofstream(requests) << "[]";
  }
  int checks = 0;
  // The issuer on the sso line isn't the fake API, so a check that ran would leave no trace in its
  // log. Counting calls of a replaced runner makes it visible.
  ssoCheckRunner() = [&](const Context&, const signin::Flow&, std::string_view) {
    ++checks;
    return signin::CheckReport{};
  };
  // Taken after the profile and the three inputs exist, so a difference at the end can come only
  // from the commands.
  const std::set<std::string> files = FilesUnder(dir_);
  struct Case {
    Words words;
    std::string usage;
  } cases[] = {
      {{"profile", "init", "--key", "software", "--api", "https://ctl.example.net", "--aud",
        "ctl_1", "--org", "org_b", "oops", "--profile", dir_ + "/new.json"},
       "korvel profile"},
      {{"login", "oops", "--profile", profile}, "korvel login"},
      {{"signup", "--profile", profile, "oops", "--invite", "c"}, "korvel signup"},
      {{"join", "https://ctl.example.net/join#x", "oops", "--yes"}, "korvel join"},
      {{"nonce", "oops"}, "korvel nonce"},
      {{"batch", "run", "--file", batch, "oops", "--dry-run", "--profile", profile},
       "korvel batch run"},
      {{"org", "setup", "--plan", plan, "--profile", profile, "oops", "--dry-run"},
       "korvel org setup"},
      {{"opchannel", "--socket", Socket(), "--out", dir_ + "/in/results.json", "oops", "--requests",
        requests},
       "korvel opchannel"},
      {{"sso", "check", "--issuer", "https://idp.example", "--client-id", "c", "oops"},
       "korvel sso check"},
      {{"version", "oops", "--server", "--profile", profile}, "korvel version"},
      {{"skill", "show", "oops"}, "korvel skill show"},
      {{"bug", "guide", "oops"}, "korvel bug guide"},
  };
  for (const Case& c : cases) ExpectStrayWordRefused(c.words, "oops", c.usage);
  // The runner holds a reference to checks, a local of this test, so it has to be taken out before
  // the function returns.
  resetSSORunners();
  EXPECT_EQ(checks, 0);
  // The streamed message is evaluated only when the check fails, so front() isn't called on an
  // empty log.
  EXPECT_TRUE(api.All().empty()) << api.All().front().path;
  // The lines name new.json and in/results.json as files to write, and neither may exist now.
  EXPECT_EQ(FilesUnder(dir_), files);
}

}  // namespace
}  // namespace korvel::cli
