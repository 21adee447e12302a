// The home statement kept in a person's profile at home: when it is due for
// renewal (half the clip a visited control reported, or its lapse), asking
// the home's control for a new one, and the checks an answer must pass
// before it replaces the kept one. A refusal by the home drops the kept
// statement at once; any other failure leaves it to be carried while it is
// valid. The signature is the receiving control's to check, not ours.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "adminclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cliprofile/profile.h"

namespace korvel::cliprofile {

// No statement can be had for this computer.
inline const Error kErrNoStatement = NewError("no statement from your home for this computer");

// The home's refusal; the error made by AsError carries this record, so
// callers find it with As<StatementRefusedError>.
struct StatementRefusedError {
  std::string Code;
  std::string Msg;
  // "your home refused a statement for this computer (%s): %s"
  std::string Text() const;
  Error AsError() const;
};

// The bounds and default of a visited org's home-approval lifetime.
inline constexpr int64_t kClipMinMS = 120'000;
inline constexpr int64_t kClipMaxMS = 3'600'000;
inline constexpr int64_t kClipDefaultMS = 600'000;
// A clip bounded to 2 min..1 h.
int64_t boundClip(int64_t ms);
// The profile's clip: the default when none was reported, else bounded.
int64_t clipOf(const Profile& p);

// What a home answers: the statement envelope and its trust document, both
// as unpadded base64url texts.
struct FetchedStatement {
  std::string statement;
  std::string trust;
};

class StatementSource {
 public:
  virtual ~StatementSource() = default;
  virtual Result<FetchedStatement> FetchStatement(const Context& ctx) = 0;
};

// Asks a home's control through the admin verb "home statement". The
// client must carry nothing itself; it is borrowed, not owned.
class adminStatements final : public StatementSource {
 public:
  adminStatements(adminclient::Client& client, std::string org)
      : client_(client), org_(std::move(org)) {}
  Result<FetchedStatement> FetchStatement(const Context& ctx) override;

 private:
  adminclient::Client& client_;
  std::string org_;
};

// Whether the kept statement must be renewed at now.
bool StatementDue(const Profile& p, Time now);

// Checks one answer: the Carried record to keep, or the refusal or failure.
Result<Carried> accept(const Profile& p, std::string_view statement, std::string_view trust,
                       std::string_view kid, Time now);

// Asks source for a new statement and keeps it in p (in memory) when it
// passes; a refusal drops the kept one. Saving is the caller's.
Status renew(Profile& p, const Context& ctx, StatementSource& source, std::string_view kid,
             Time now);

}  // namespace korvel::cliprofile
