#include "dadaze/engine/config.h"

#include <gtest/gtest.h>

namespace korvel::dadaze::engine {
namespace {

std::string Err(const Status& st) { return st ? "ok" : st.error().text(); }
template <class T>
std::string Err(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

TEST(Config, LoadRefusesWhatIsNoConfiguration) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "Empty configuration"},
      {"  \n\t\n", "Empty configuration"},
      {"# only a comment\n", "Empty configuration"},
      {"- a\n- b\n", "configuration: the top level isn't a map"},
      {"a: 1\na: 2\n", "configuration: duplicate key \"a\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Err(LoadConfig(c.text, Logger::Discard())), c.want) << c.text;
  // yaml-cpp's own words after the prefix.
  Result<std::shared_ptr<Config>> broken = LoadConfig("a: [1, 2\n", Logger::Discard());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("configuration: ")) << broken.error().text();
}

TEST(Config, TreeAndReaders) {
  Result<Node> root = ParseYAML(
      "a:\n  b: true\n  q: \"true\"\n  n: 42\n  d: 150ms\n  s: [x, y]\n  one: z\n  nul: ~\n"
      "  bad: {k: v}\n");
  ASSERT_TRUE(root) << root.error().text();
  const Node* a = root->Get("a");
  ASSERT_TRUE(a && a->IsMap());
  EXPECT_TRUE(*ReadBool(root->At("a.b"), "a.b", false));
  EXPECT_EQ(Err(ReadBool(root->At("a.n"), "a.n", false)), "a.n: \"42\" isn't a boolean");
  EXPECT_TRUE(root->At("a.q")->quoted);
  EXPECT_EQ(*ReadInt(root->At("a.n"), "a.n", 0), 42);
  EXPECT_EQ(*ReadInt(root->At("a.missing"), "a.missing", 7), 7);
  EXPECT_EQ(*ReadInt(root->At("a.nul"), "a.nul", 7), 7);
  EXPECT_EQ(Err(ReadInt(root->At("a.d"), "a.d", 0)), "a.d: \"150ms\" isn't an integer");
  EXPECT_EQ(*ReadDuration(root->At("a.d"), "a.d", {}), std::chrono::milliseconds(150));
  EXPECT_EQ(*ReadDuration(root->At("a.n"), "a.n", {}), std::chrono::seconds(42));
  EXPECT_EQ(Err(ReadDuration(root->At("a.one"), "a.one", {})),
            "a.one: time: invalid duration \"z\"");
  EXPECT_EQ(*ReadStrings(root->At("a.s"), "a.s"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*ReadStrings(root->At("a.one"), "a.one"), std::vector<std::string>{"z"});
  EXPECT_EQ(Err(ReadStrings(root->At("a.bad"), "a.bad")), "a.bad: a map isn't a list");
  EXPECT_EQ(Err(ReadString(root->At("a.bad"), "a.bad")), "a.bad: a map isn't a text");

  Result<Node> other = ParseYAML("a:\n  b: true\nc: 1\n");
  EXPECT_TRUE(Changed(*root, *other, {"a"}));
  EXPECT_FALSE(Changed(*root, *other, {"a.b", "x"}));
  EXPECT_TRUE(Changed(*root, *other, {"c"}));
}

TEST(Config, ReloadKeepsTheTreeOfATextThatDoesNotParse) {
  std::shared_ptr<Config> c = *LoadConfig("a: 1\n", Logger::Discard());
  int calls = 0;
  const int id = c->AddHandler([&](const Node& root) -> Status {
    ++calls;
    if (root.Get("bad")) return Fail("bad section");
    return Ok();
  });
  EXPECT_EQ(Err(c->Reload("")), "Empty configuration");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c->Root()->At("a")->scalar, "1");
  EXPECT_EQ(Err(c->Reload("a: 2\nbad: 1\n")), "bad section");
  EXPECT_EQ(calls, 1);
  c->RemoveHandler(id);
  EXPECT_EQ(Err(c->Reload("a: 3\n")), "ok");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c->Root()->At("a")->scalar, "3");
}

}  // namespace
}  // namespace korvel::dadaze::engine
