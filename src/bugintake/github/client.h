// Client: control's issue-tracker client. It files bug reports as issues in
// one repository as an App installed there, reads them back, labels,
// comments and scrubs them. One client serves any number of threads: its
// mutex guards only the cached App key, installation token and App slug,
// and is never held across a request or a key-source call.
//
// Every request goes through one loop (`call`): up to 5 attempts; only
// requests marked as retried back off (1, 2, 4, 8 s plus up to a quarter)
// after a transport failure, an unreadable answer or a 5xx; a rate-limit
// wait of at most 60 s is slept and the request tried again, a longer one
// is a RateLimitError at once; a first 401 drops the cached key or token
// and tries again at once. A redirect is a transport failure. Error texts
// name the method and the path without its query, never a token or a key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sleeper.h"
#include "base/timefmt.h"
#include "bugintake/github/keysource.h"
#include "crypto/key.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::github {

// The tracker's public API root; the owner and name of the repository bug
// reports are filed in.
inline constexpr std::string_view kAPIBase = "https://api.github.com";
inline constexpr std::string_view kOwner = "korvel-dev";
inline constexpr std::string_view kRepo = "korvel-bugs";

// A string whose text forms never show it: the installation token.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string v) : v_(std::move(v)) {}
  const std::string& reveal() const { return v_; }
  bool empty() const { return v_.empty(); }
  std::string text() const { return "[redacted]"; }

 private:
  std::string v_;
};

// A non-success answer. Path is cut before its "?". Text: "github: %s %s:
// HTTP %d: %s", or without ": %s" when the message is empty.
struct APIError {
  std::string Method;
  std::string Path;
  int Status = 0;
  std::string Message;
};
// The tracker asked for a wait over 60 s. Text: "github: rate limited until
// <RFC 3339>".
struct RateLimitError {
  Time Until;
};
// Refused before anything was sent. Text: "bugintake: " + msg.
struct CheckError {
  std::string msg;
};

// True iff a later try may help: a RateLimitError anywhere in the chain,
// an APIError of 500 or more, any other error but a CheckError or an ended
// context; false for no error.
bool Retryable(const Status& st);
bool Retryable(const Error& err);

struct Issue {
  int Number = 0;
  std::string State;
  std::string Title;
  std::string Body;
  std::vector<std::string> Labels;
  bool ByApp = false;
  bool EditedByOther = false;
};

struct Comment {
  int64_t ID = 0;
  bool ByApp = false;
};

// The client's fixed settings.
struct ClientSettings {
  int64_t app_id = 0;
  int64_t install_id = 0;
  std::shared_ptr<const KeySource> keys;
  std::string base{kAPIBase};  // scheme and host, no trailing slash
  std::string owner{kOwner};
  std::string repo{kRepo};
};

class Client {
 public:
  // "bugintake: the App id and installation id must be set" unless both
  // are above 0.
  static Result<std::unique_ptr<Client>> New(ClientSettings s);

  // Tests replace these before the first call; they are read without the
  // mutex.
  Clock now;
  Sleeper sleep;

  Result<int> FileIssue(const Context& ctx, std::string_view title, std::string_view body,
                        const std::vector<std::string>& labels);
  Result<int64_t> AddComment(const Context& ctx, int number, std::string_view body);
  Status SetLabels(const Context& ctx, int number, const std::vector<std::string>& labels);
  Status EditBody(const Context& ctx, int number, std::string_view body);
  Result<github::Issue> GetIssue(const Context& ctx, int number);
  // The number of the App's issue for the report filed since `since`, or 0.
  Result<int> FindFiled(const Context& ctx, std::string_view report_id, Time since);
  Result<std::vector<github::Comment>> Comments(const Context& ctx, int number);
  Status DeleteComment(const Context& ctx, int64_t id);
  Status Scrub(const Context& ctx, int number);
  // Scrubs the issue only when it is this App's filing of the report; a
  // deleted issue (410) is success.
  Status RemoveFiled(const Context& ctx, std::string_view report_id, int number);

  // "github.Client(<owner>/<repo>)": no key, token or setting.
  std::string text() const;

  // The App's signed token (a fresh one each time) and the installation
  // token; exposed for the tests of the authentication.
  Result<std::string> appJWT(const Context& ctx);
  Result<std::string> token(const Context& ctx);

 private:
  explicit Client(ClientSettings s);
  struct Call {
    bool as_app = false;
    std::string method;
    std::string path;
    bool retried = false;
    std::optional<std::string> body;  // encoded JSON
    bool answer = true;               // the answer is read as JSON
  };
  // The answer's body on success (empty for none); see the header comment.
  Result<std::string> call(const Context& ctx, const Call& c);
  Result<std::string> slug(const Context& ctx);
  Result<bool> editedByOther(const Context& ctx, int number);
  Status scrub(const Context& ctx, int number, std::string_view title);
  bool byApp(const std::string* login, const std::string* type, const std::string& slug) const;
  void dropToken();
  void dropKey();
  std::string fullName() const;

  ClientSettings s_;
  std::shared_ptr<net::HttpClient> http_;

  Mutex mu_;
  std::optional<crypto::PrivateKey> key_ GUARDED_BY(mu_);
  Secret tok_ GUARDED_BY(mu_);
  Time tokExp_ GUARDED_BY(mu_){};
  std::string appSlug_ GUARDED_BY(mu_);
};

// The App key from PEM bytes: a PKCS #8 or PKCS #1 RSA key of at least 2048
// bits. The decoded block is cleared on every path; the caller clears pem.
Result<crypto::PrivateKey> parseKey(std::span<const uint8_t> pem);

// The checks run before sending; each failure is a CheckError.
Status checkTitle(std::string_view title);
Status checkBody(std::string_view body);
Status checkLabels(const std::vector<std::string>& labels);

}  // namespace korvel::github
