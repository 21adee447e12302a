// The signed admin-API client of a person's computer. Every verb call and
// every auth route is a "dev-req" envelope sealed with the device key; on
// top of the single request it runs the guarded sequences (the write
// window, the passkey step-up of one write, the batch under one passkey
// prompt) and the two unsigned reads (the verb list, the legal texts). A
// Client has no lock of its own: one command uses it from one thread. Its
// counter takes values under its own lock (and, through a profile's reserve
// function, under a lock shared with other processes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/replay.h"

namespace korvel::net {
class HttpClient;
struct Response;
}  // namespace korvel::net

namespace korvel::adminclient {

// GET /v1/admin/legal answered 404: compared by identity.
extern const Error
    kErrNoSelfServe;  // "this instance takes no self-serve sign-ups (it pins no legal texts)"

// The payload of the error for an HTTP answer that is no Response (see
// ReadAnswer): the status it came with.
struct HTTPStatus {
  int status = 0;
};

// How every path of the client (a profile's signed requests, the unsigned
// reads, the operator's socket) reads an HTTP answer of the admin API. The
// API's JSON record (an object with a boolean "ok") is the answer, whatever
// its status. Anything else is said in the client's words and its body is
// never shown, since a front's error page is no answer: a 502, 503 or 504
// as "control didn't answer behind <where> (HTTP %d): …", another status
// as "admin API: HTTP %d: <where> answered <content type>, not the admin
// API's JSON …". where is the base URL called (or the socket's path).
Result<Response> ReadAnswer(const net::Response& got, std::string_view where);
// The error ReadAnswer gives for an answer that isn't the API's.
Error NotAnAnswer(const net::Response& got, std::string_view where);

// An answer and the HTTP status it came with (a 401 is still an answer).
struct Answer {
  Response resp;
  int status = 0;
};

// What CallBatch gives: the batch ticket when a batch step-up ran (else
// every member empty), one result per item in order, and the error that
// ended the walk, if any (the results stand beside it).
struct BatchOutcome {
  StepUpTicket ticket;
  std::vector<BatchResult> results;
  std::optional<Error> error;
};

// A fresh request nonce: 16 random bytes in unpadded base64url.
std::string NewNonce();

class Client {
 public:
  // The control's admin API, "https://host:port"; trailing "/" are dropped.
  std::string BaseURL;
  // Used for every request, with an empty base_url of its own (the full URL
  // is the request path). Absent: each request makes a client with a 120 s
  // time-out.
  std::shared_ptr<net::HttpClient> HTTP;
  // The device key.
  std::shared_ptr<const protocol::Signer> Key;
  // Absent: the first request makes one starting at 0 and keeps it here.
  std::shared_ptr<protocol::DeviceCounter> Counter;
  std::string Aud;      // the controller id
  std::string Org;      // the default org of requests (id or handle)
  std::string Session;  // set by sign-up and sign-in answers
  Clock Now;
  // A fresh SSO access token for the write window; may give "".
  std::function<std::string(const Context&)> SSOToken;
  // Sent with verb calls as member "client".
  std::optional<protocol::ClientVersion> Version;
  // The home statement to carry for org ("" none); force asks for a renewed
  // one.
  std::function<Result<std::string>(const Context&, std::string_view org, bool force)> Carry;
  // Told the server's clip of a carried statement, bounded to 2 min..1 h.
  std::function<void(std::chrono::milliseconds)> SeeClip;
  // The trust text to carry beside statement ("" none).
  std::function<Result<std::string>(const Context&, std::string_view org,
                                    std::string_view statement)>
      CarryTrust;

  // The auth routes; an empty nonce is a fresh one. members are the route's
  // members of the signed body. A sign-up answer's non-empty session and a
  // sign-in answer's session (also when empty) become Session.
  Result<Response> Signup(const Context& ctx, std::string_view nonce, std::string_view invite,
                          std::string_view display_name, const json::RawJson& registration);
  Result<Response> SignupWith(const Context& ctx, std::string_view nonce, const Args& members);
  Result<Response> SignIn(const Context& ctx, std::string_view nonce,
                          const protocol::UserAuth& auth);
  Result<Response> SignInWith(const Context& ctx, std::string_view nonce, const Args& members);
  Result<Response> Visit(const Context& ctx, std::string_view nonce, const Args& members);

  // One verb call, no step-up handling.
  Result<Answer> Call(const Context& ctx, std::string_view noun, std::string_view verb,
                      const Request& req);
  Result<Answer> CallWithProof(const Context& ctx, std::string_view noun, std::string_view verb,
                               const Request& req, const StepUpProof& proof);
  // The guarded call of one write: the write window, then (with a prover)
  // one step-up. Without a prover, a plain call. With dry_run_first (for a
  // verb that takes a dry run), a write that needs a proof first runs as a
  // dry run, which needs none: its refusal (a missing target, a refused
  // argument) comes back before the prover asks the person for anything.
  Result<Answer> CallStepUp(const Context& ctx, std::string_view noun, std::string_view verb,
                            const Request& req, const Prover& prover, bool dry_run_first = false);

  // Step-up tickets for one write and for a list of writes.
  Result<StepUpTicket> StepUp(const Context& ctx, std::string_view noun, std::string_view verb,
                              const Args& args);
  Result<StepUpTicket> StepUpBatch(const Context& ctx, const std::vector<BatchItem>& items);
  // A list of writes under at most one passkey prompt.
  BatchOutcome CallBatch(const Context& ctx, const std::vector<BatchItem>& items,
                         const Prover& prover);

  // The unsigned reads.
  Result<std::vector<VerbInfo>> Verbs(const Context& ctx);
  Result<SignupTerms> Legal(const Context& ctx);
};

}  // namespace korvel::adminclient
