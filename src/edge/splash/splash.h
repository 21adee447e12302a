// Splash: the server behind every gated name for visitors outside the org.
// It is an enrolled device of the service's own org: it enrols once with a
// single-use infrastructure code, checks in every few minutes, receives a
// "splash-tls" document listing the org zones it serves with a chain per
// zone, keeps one P-256 key per zone and asks for certificates with
// requests at check-in, and serves one static page over HTTPS, choosing the
// certificate by the server name the browser sends. A second listener may
// answer health probes.
//
// Threads: the run task alone changes the state (enrolment, check-ins,
// documents, saving). The TLS server's handshakes and requests and the
// health server read the certificate table, the pending list and the last
// check-in time under the read side of mu_; log lines are kept whole by
// log_mu_. The device id is set before the listeners start.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/client/client.h"
#include "protocol/documents.h"
#include "protocol/records.h"
#include "protocol/trust.h"

namespace korvel::edge::splash {

struct Config {
  std::string ControlURL, Org, AnchorKid, ControllerID;
  std::string CodeFile, Name, StateDir;
  std::string Listen;                           // the TLS listener's address
  std::string HealthListen;                     // empty: none
  Duration Interval{};                          // 0: 5 minutes
  std::string Suffix;                           // empty: the built-in zone domain
  std::shared_ptr<const net::HttpClient> HTTP;  // null: a 70-second client
  std::function<void(const std::string&)> Log;  // one call per line; empty: standard output
};

// "splash-state.json".
struct State {
  Bytes seed, host;
  std::map<std::string, Bytes> tls_keys;  // zone -> PKCS #8 DER
  std::string dev;
  protocol::TrustState trust;
  protocol::DocState doc_state;
  protocol::Have have;
  std::optional<json::RawJson> splash;  // the last accepted splash-tls document
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"tls_keys", "splash"};
};
BOOST_DESCRIBE_STRUCT(State, (), (seed, host, tls_keys, dev, trust, doc_state, have, splash))

// The page, the same for every path.
std::string_view Page();

class Splash {
 public:
  static Result<std::unique_ptr<Splash>> New(Config cfg);
  ~Splash();

  // Enrolment, listeners and the check-in loop; Ok when ctx ends.
  Status Run(const Context& ctx);
  Status Enrol(const Context& ctx);
  Status Checkin(const Context& ctx);
  // Listens on the TLS address and serves until Close; the bound port.
  Result<uint16_t> Serve(const std::string& listen);
  Result<uint16_t> ServeHealth(const std::string& listen);
  void Close();

  net::Response Handle(const net::Request& req);  // the page handler
  net::Response Health(const net::Request& req);  // the health handler
  // The certificate choice for a server name: the zone goes to tag.
  Result<std::shared_ptr<const net::TlsIdentity>> Choose(std::string_view name, std::string& tag);

  int Certs() const;
  int Pending() const;
  State Snapshot() const;
  // Loads a splash-tls document into the table and the key table; a
  // refusal changes nothing.
  Status LoadDoc(std::string_view doc);

 private:
  Splash() = default;
  Status HandleAnswer(const protocol::Resp& resp);
  Result<std::map<std::string, std::string>> CSRs();
  Status Save();
  void Status_(const std::string& msg);
  void Access(std::string_view zone, std::string_view status);

  Config cfg_;
  std::unique_ptr<protocol::client::Client> client_;
  mutable Mutex st_mu_;
  State st_ GUARDED_BY(st_mu_);

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const net::TlsIdentity>> certs_ GUARDED_BY(mu_);
  std::vector<std::string> pending_ GUARDED_BY(mu_);
  std::optional<Time> last_checkin_ GUARDED_BY(mu_);
  Mutex log_mu_;  // serialises the log lines; guards nothing

  Mutex srv_mu_;
  std::unique_ptr<net::HttpServer> tls_srv_ GUARDED_BY(srv_mu_);
  std::unique_ptr<net::HttpServer> health_srv_ GUARDED_BY(srv_mu_);
  std::optional<Error> serve_err_ GUARDED_BY(srv_mu_);
  std::function<void()> on_serve_end_ GUARDED_BY(srv_mu_);
};

}  // namespace korvel::edge::splash

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::splash::State);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::splash::State);
