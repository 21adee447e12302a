/*
 * Tests the string and diff helpers directly, then runs whole commands through testing::Exec with
 * control's answer supplied by a lambda placed in verbFetcher. The fake lists are built from this
 * client's own verbTable, so the expected differences are just the entries a test adds, whatever
 * else the table holds. The fetcher is shared by the process, so each fixture test installs the
 * one it needs before running a command.
 */
#include "cli/clicurrency.h"

#include <gtest/gtest.h>

#include "cli/describe.h"
#include "cli/test_cli_fixture.h"

namespace korvel::cli {
namespace {

using adminclient::VerbInfo;

TEST(CliCurrency, SmallReaders) {
  EXPECT_EQ(hostOf("https://ctl.example.net:8443/v1"), "ctl.example.net:8443");
  EXPECT_EQ(hostOf("https://ctl.example.net"), "ctl.example.net");
  EXPECT_EQ(hostOf("not a url"), "not a url");
  // An empty host gives back the whole input, not an empty string.
  EXPECT_EQ(hostOf("https:///path"), "https:///path");
  EXPECT_EQ(undefinedFlag(NewError("flag provided but not defined: -zap")), "zap");
  EXPECT_EQ(undefinedFlag(NewError("flag provided but not defined: --zap")), "zap");
  // Another flag error that also names a flag must not be read as an undefined one.
  EXPECT_EQ(undefinedFlag(NewError("flag needs an argument: -zap")), "");
}

TEST(CliCurrency, DiffVerbsSorted) {
  VerbSigs a{{"org show", {"org"}}, {"org set", {"org", "key", "zap"}}, {"a b", {}}};
  VerbSigs b{{"org show", {"org"}}, {"org set", {"org", "key"}}};
  // "a b" is missing as a whole and is named alone. "org set" exists on both sides, so only its
  // extra argument is listed, and the equal "org show" adds nothing.
  EXPECT_EQ(diffVerbs(a, b), (std::vector<std::string>{"a b", "org set --zap"}));
  EXPECT_TRUE(diffVerbs(b, a).empty());
  // An empty result must marshal as a list, not null, since the version report prints these lists.
  EXPECT_EQ(json::Marshal(diffVerbs(b, b)), "[]");
}

class CliOutdated : public testing::CliTest {
 protected:
  // Control's list: this client's table, one verb more and one argument more.
  void ControlHasMore() {
    // The lambda captures this, so it may be called only while the fixture object lives.
    verbFetcher() = [this](const Context&, const std::string& api) {
      fetched_.push_back(api);
      std::vector<VerbInfo> verbs;
      for (const adminapi::Verb& v : verbTable()) {
        VerbInfo i{v.noun, v.verb, v.help, v.args, v.write, v.dry_run, Text(v.role)};
        // Takes effect only if the table has "org show", which the flag checks below rely on.
        if (v.noun == "org" && v.verb == "show") i.args.push_back({"zap", "bool"});
        verbs.push_back(i);
      }
      // A verb of two words, so the lookup has to join "frob" and "now" to find it.
      verbs.push_back({"org", "frob now", "frobs"});
      return Result<std::vector<VerbInfo>>(verbs);
    };
  }
  // The address of each fetch made through ControlHasMore; its size shows whether control was
  // asked.
  std::vector<std::string> fetched_;
};

TEST_F(CliOutdated, UnknownVerbsAndFlagsNameTheNewerControl) {
  ControlHasMore();
  std::string profile = MakeProfile("https://ctl.example.net:8443");
  const std::string older =
      "this korvel (" + buildVersion() + ") is older than control at ctl.example.net:8443: ";
  testing::Outcome verb = testing::Exec({"org", "frob", "now", "--profile", profile});
  // The hint leaves the exit code as it is for an unknown verb: the socket runs below, which get
  // no hint, also end with 4.
  EXPECT_EQ(verb.code, 4);
  // Marshalling the expected text gives it the same quote escapes as in the printed JSON.
  EXPECT_NE(verb.out.find(json::Marshal(older + "\"org frob now\" exists there. Update this CLI "
                                                "(docs/cli.md); `korvel version --server` "
                                                "lists what it lacks")),
            std::string::npos)
      << verb.out;
  EXPECT_NE(verb.out.find(R"("code": "cli_outdated")"), std::string::npos);

  testing::Outcome flag = testing::Exec({"org", "show", "--profile", profile, "--zap"});
  EXPECT_EQ(flag.code, 1);
  EXPECT_NE(flag.out.find(R"(\"org show --zap\" exists there)"), std::string::npos) << flag.out;

  // A flag control doesn't know either gets no message.
  testing::Outcome unknown = testing::Exec({"org", "show", "--profile", profile, "--nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");

  // The operator's socket is never checked, in either form.
  size_t asked = fetched_.size();
  // Covers the value joined with "=" and the value as a word of its own, with two dashes and with
  // one.
  for (std::string socket : {"--socket=/x.sock", "-socket"}) {
    Words w{"org", "frob", "now", "--profile", profile, socket};
    if (socket == "-socket") w.push_back("/x.sock");
    testing::Outcome o = testing::Exec(w);
    EXPECT_EQ(o.code, 4);
    EXPECT_NE(o.out.find(R"("code": "not_found")"), std::string::npos) << o.out;
  }
  // The count hasn't moved, so control was not even contacted, rather than asked and its answer
  // dropped.
  EXPECT_EQ(fetched_.size(), asked);
}

TEST_F(CliOutdated, VersionServerComparesTheTables) {
  std::string profile = MakeProfile("https://ctl.example.net");
  // Control's list equals the client's table, so both diffs are empty and the exit code is 0.
  verbFetcher() = [](const Context&, const std::string&) {
    std::vector<VerbInfo> verbs;
    for (const adminapi::Verb& v : verbTable())
      verbs.push_back({v.noun, v.verb, v.help, v.args, v.write, v.dry_run, Text(v.role)});
    return Result<std::vector<VerbInfo>>(verbs);
  };
  testing::Outcome same = testing::Exec({"version", "--server", "--profile", profile, "--json"});
  EXPECT_EQ(same.code, 0) << same.out;
  // Starts at "api" to leave out the version, commit and skill values, which depend on the build.
  // The closing brace pins the two lists as the last fields.
  EXPECT_NE(same.out.find(
                R"("api":"ctl.example.net","current":true,"missing_here":[],"missing_there":[]})"),
            std::string::npos)
      << same.out;

  ControlHasMore();
  testing::Outcome more = testing::Exec({"version", "--server", "--profile", profile, "--json"});
  // One addition is a whole verb and the other a single argument; both count as missing here and
  // turn the exit code to 1.
  EXPECT_EQ(more.code, 1);
  EXPECT_NE(
      more.out.find(
          R"("current":false,"missing_here":["org frob now","org show --zap"],"missing_there":[]})"),
      std::string::npos)
      << more.out;

  // A failed fetch must come out as a JSON error answer with the cause after the prefix, not as an
  // empty comparison.
  verbFetcher() = [](const Context&, const std::string&) -> Result<std::vector<VerbInfo>> {
    return Fail("connection refused");
  };
  testing::Outcome down = testing::Exec({"version", "--server", "--profile", profile, "--json"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out,
            R"({"ok":false,"error":"reading control's verbs: connection refused","code":"error"})"
            "\n");
  // The failing fetcher is still installed, but the profile check comes first, so its error
  // doesn't appear.
  testing::Outcome none = testing::Exec({"version", "--server"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("version --server needs a profile: --profile / KORVEL_PROFILE"),
            std::string::npos);
  // Without --server no fetch is made, so the line prints even with that fetcher in place.
  testing::Outcome plain = testing::Exec({"version"});
  EXPECT_EQ(plain.out, "korvel " + buildVersion() + " (" + buildCommit() + ")\n");
}

}  // namespace
}  // namespace korvel::cli
