/*
 * Sends an administrator to the tenant's approval page and waits for the browser to come back. Run
 * checks the tenant and client id before it opens anything, starts the loopback server, opens the
 * URL and then sleeps on a condition variable. The server's handler, Callback, judges each request
 * and hands one result over through Shared; Run takes it, or gives up when the context ends. On
 * the way out Shared is marked stopped before the server is stopped.
 */
#include "signin/consent.h"

#include <mutex>
#include <optional>
#include <regex>

#include "base/mutex.h"
#include "fmt/format.h"
#include "signin/callbackpage/page.h"
#include "signin/check.h"

namespace korvel::signin {
namespace consent_cc {

// What Run and its callback handler share.
struct Shared {
  // Set before the server starts and only read afterwards, so it needs no lock.
  std::string state;
  Mutex mu;
  CondVar cv;
  bool answered GUARDED_BY(mu) = false;  // a request with the right state was handled
  bool stopped GUARDED_BY(mu) = false;
  std::optional<Result<ConsentResult>> slot GUARDED_BY(mu);

  void Deliver(Result<ConsentResult> r) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (stopped || slot) return;  // Run has gone: the answer is dropped
    slot = std::move(r);
    cv.NotifyAll();
  }
};

net::Response Callback(Shared& sh, const net::Request& r) {
  using callbackpage::Outcome;
  if (r.path != "/callback")
    return net::MakeResponse(404, "text/plain; charset=utf-8", "404 page not found\n");
  {
    MutexLock lock(sh.mu);
    // The test and the setting of answered share one hold of the lock, so of two requests arriving
    // together with the right state one is handled and the other gets the foreign page.
    const bool ours = net::QueryParam(r, "state").value_or("") == sh.state && !sh.answered;
    if (!ours) return callbackpage::WriteConsent(Outcome::kForeign, "", "");
    sh.answered = true;
  }
  net::Response page;
  Result<ConsentResult> answer;
  const std::string error = net::QueryParam(r, "error").value_or("");
  // An error wins over admin_consent when the query carries both.
  if (!error.empty()) {
    const std::string desc = net::QueryParam(r, "error_description").value_or("");
    page = callbackpage::WriteConsent(Outcome::kFailure, error, desc);
    answer = Fail(fmt::format("consent: {}: {}", error, desc));
  } else if (net::EqualFold(net::QueryParam(r, "admin_consent").value_or(""), "true")) {
    page = callbackpage::WriteConsent(Outcome::kSuccess, "", "");
    answer = ConsentResult{net::QueryParam(r, "tenant").value_or(""), true};
  } else {
    page = callbackpage::WriteConsent(Outcome::kFailure, "not_approved",
                                      "The tenant answered without admin_consent=True.");
    answer = Fail("consent: the tenant answered without admin_consent=True");
  }
  sh.Deliver(std::move(answer));
  return page;
}

// A URL path segment: unreserved characters and sub-delimiters stay.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-_.~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      // For '/', which is 0x2F, the high half is 2 and the low half 15, giving %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace consent_cc

Result<ConsentResult> Consent::Run(const Context& ctx) const {
  // One leading letter or digit plus 1 to 253 more characters makes 2 to 254 in all, and a slash
  // can't get into the URL's path.
  static const std::regex kTenant("^[A-Za-z0-9][A-Za-z0-9.-]{1,253}$");
  if (!std::regex_match(tenant, kTenant))
    return Fail(fmt::format("--tenant {} isn't a tenant id or domain", Quoted(tenant)));
  std::string lower = tenant;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "common" || lower == "organizations" || lower == "consumers")
    return Fail(fmt::format("--tenant {}: name your own tenant (its id, or a verified domain)",
                            Quoted(tenant)));
  if (client_id.empty()) return Fail("--client-id is required: Korvel's app id");

  auto sh = std::make_shared<consent_cc::Shared>();
  sh->state = random32();
  Loopback::Handler handler = [sh](const net::Request& r) { return consent_cc::Callback(*sh, r); };
  Result<std::unique_ptr<Loopback>> lb = listener->Listen(handler);
  if (!lb) return Fail(lb.error());
  // Declared after lb, so it is destroyed first, while the server still exists. The lock ends
  // before Stop() so that a handler inside Callback can still take it and finish.
  struct Stopper {
    consent_cc::Shared& sh;
    Loopback& lb;
    ~Stopper() {
      {
        MutexLock lock(sh.mu);
        sh.stopped = true;
      }
      lb.Stop();
    }
  } stopper{*sh, **lb};

  std::string base = authority.empty() ? std::string(kEntraAuthority) : authority;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/" + consent_cc::PathSegment(tenant) + "/adminconsent?" +
                          EncodeForm({{"client_id", client_id},
                                      {"redirect_uri", (*lb)->redirect_uri()},
                                      {"state", sh->state}});
  KORVEL_TRY(open ? open(url) : OpenBrowser(url));

  const uint64_t sub = ctx.OnCancel([sh] {
    MutexLock lock(sh->mu);
    sh->cv.NotifyAll();
  });
  // A cancel wakes this wait through the callback above; a deadline is noticed by the 20 ms poll.
  ReleasableMutexLock lock(sh->mu);
  while (!sh->slot && !ctx.Done()) sh->cv.WaitFor(sh->mu, std::chrono::milliseconds(20));
  std::optional<Result<ConsentResult>> got = std::move(sh->slot);
  lock.Release();
  ctx.Unsubscribe(sub);
  if (!got) return Fail(ctx.Err().error());
  return std::move(*got);
}

}  // namespace korvel::signin
