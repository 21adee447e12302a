// Test-only: the people fixture with outside people (a person of one org
// held here acting in another), the instance's home-approval source as a
// switch, settings as rows, and device proofs signed by a real device key.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"

namespace korvel::core::testing {

// The home part: people of other home orgs, the home source and a notice
// recorder, over the database, org and people parts.
class HomePart {
 public:
  HomePart(store::db::qtest::DatabasePart& db, OrgPart& org, PeoplePart& people)
      : home_db_(db), home_org_(org), home_people_(people) {}

  struct Outside {
    std::string org, home, user, kid;
  };
  // A person of a new home org, with a new key, to act in a new org.
  Outside SeedOutside() {
    Outside o{.org = home_org_.SeedOrg().Text(), .home = home_org_.SeedOrg().Text()};
    o.user = home_people_.SeedUser(ParsedHome(o.home));
    o.kid = home_db_.NewKey();
    return o;
  }
  HomeAsk AskOf(const Outside& o) {
    return {.Org = ParsedOrg(o.org),
            .Home = ParsedOrg(o.home),
            .Kid = ParsedKey(o.kid),
            .UserID = ParsedPerson(o.user),
            .Kind = HomeAskKind::kAdmin};
  }
  void Source(std::string s) {
    core::ports::testing::FakeHome(home_org_.core).HomeSource = [s = std::move(s)](const Context&) {
      return s;
    };
  }
  void Setting(const OrgID& org, std::string_view key, std::string_view json_value) {
    home_db_.Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') ON CONFLICT "
        "(org_id, key) DO UPDATE SET value = EXCLUDED.value",
        org.Text(), key, json_value));
  }
  // A device request signed by a fresh device key whose body is body_json.
  Bytes Proof(std::string_view body_json) {
    auto seed = RandomBytes(32);
    protocol::Ed25519Signer key(
        protocol::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32)));
    Result<protocol::Envelope> env = protocol::Seal(key, "dev-req", body_json, false);
    EXPECT_TRUE(env) << env.error().text();
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
  // A device proof addressed to an org as a request names it: its id or its
  // handle (or any text a test sends).
  Bytes ProofFor(std::string_view id_or_handle) {
    return Proof(fmt::format(R"({{"org":"{}"}})", id_or_handle));
  }
  // Keeps every notice sent, as "org kind text", in notices.
  void RecordNotices() {
    ports::testing::FakeIntegrations(home_org_.core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
  }
  std::vector<std::string> notices;

 private:
  store::db::qtest::DatabasePart& home_db_;
  OrgPart& home_org_;
  PeoplePart& home_people_;
};

// The people fixture with the home part.
class HomeFixture : public PeopleFixture, public HomePart {
 protected:
  HomeFixture() : HomePart(*this, *this, *this) {}
};

}  // namespace korvel::core::testing
