/*
 * Works out which statement from the home goes with an admin call, and renews it at the home when
 * it is due. Carry hangs three hooks on a client, all sharing one State: the first loads the home
 * profile from its file, answers with the kept or a renewed statement and saves what changed; the
 * second looks up the trust document cached for that statement, so it has to run after the first;
 * the third shortens the kept clip. From the statement hook an empty string means that nothing is
 * carried, while an error is meant to fail the call.
 */
#include "cliprofile/carry.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/ids.h"
#include "base/mutex.h"
#include "cliprofile/handoff.h"
#include "cliprofile/location.h"
#include "cliprofile/renew.h"

namespace korvel::cliprofile {
namespace carry_impl {

constexpr int64_t kHoldMS = 60'000;

Time Clock() { return carryClock().Now(); }

// "14:05:09" in the computer's local time.
std::string LocalClock(int64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16] = {};
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// One admin client's carrying: the home it carries from, the renewal lock,
// the trust cache and the warn-once latch.
struct State {
  Profile* self = nullptr;
  std::string home_org;
  std::string home_path;
  std::string own_path;
  std::ostream* writer = nullptr;
  Mutex renewal;  // serialises a renewal (read, renew, keep the home profile)
  Mutex trust_mu;
  // Keyed by the full text of the statement; std::less<> lets a string_view be looked up without a
  // copy.
  std::map<std::string, std::string, std::less<>> trust GUARDED_BY(trust_mu);
  std::atomic<bool> warned{false};
  Mutex writer_mu;  // serialises the lines written; guards nothing

  bool ownHome() const { return samePath(home_path, own_path); }

  void warn(const Error& e) {
    if (writer == nullptr || warned.exchange(true)) return;
    MutexLock lock(writer_mu);
    *writer << "korvel: this request carries no statement from your home: " << e.text() << "\n";
    writer->flush();
  }
  void note(const Error& e) {
    if (writer == nullptr) return;
    MutexLock lock(writer_mu);
    *writer << "korvel: " << e.text() << "\n";
    writer->flush();
  }
  // Caches the statement's trust document when it passes the outer check.
  std::string carry(const Carried& c) EXCLUDES(trust_mu) {
    MutexLock lock(trust_mu);
    if (!c.trust.empty() && checkTrust(c.trust))
      trust[c.env] = c.trust;
    else
      trust.erase(c.env);
    return c.env;
  }

  Result<std::string> hook(const Context& ctx, std::string_view target, bool force);
  void seeClip(std::chrono::milliseconds d);
};

Result<std::string> State::hook(const Context& ctx, std::string_view target, bool force) {
  // A visit carries to any target but its home org, a name such as acme included; a home profile
  // carries only to a target that parses as an org id, so acme gets nothing from it.
  if (target.empty() || target == home_org || (!self->Home && !korvel::OrgID::Parse(target)))
    return std::string();
  // Held from the load to the save: a second call waits, then finds the statement the first one
  // kept instead of asking the home again.
  ReleasableMutexLock lock(renewal);
  Result<Profile> loaded = Load(home_path);
  if (!loaded) {
    warn(Error::Wrapped("your profile at home: " + loaded.error().text(), loaded.error()));
    return std::string();
  }
  Profile& home = *loaded;
  if (Status m = homeMatches(*self, home_path, home); !m) {
    warn(m.error());
    return std::string();
  }
  const Time now = Clock();
  const int64_t now_ms = UnixMilli(now);
  auto valid = [&] { return home.Statement && now_ms < home.Statement->not_after; };
  if (!force && !StatementDue(home, now)) return carry(*home.Statement);
  // A hold set at 0 ms still counts at 59,999 and is over at 60,000. A held refusal fails the call
  // even while the kept statement is valid; a held outage falls back on that statement unless the
  // call is forced.
  if (home.Hold && home.Hold->until > now_ms) {
    if (!home.Hold->code.empty())
      return Fail(StatementRefusedError{home.Hold->code, home.Hold->msg}.AsError());
    if (!force && valid()) return carry(*home.Statement);
    Error held = Error::Wrap(
        kErrNoStatement, fmt::format("your home didn't answer a moment ago (asking again after {})",
                                     LocalClock(home.Hold->until)));
    if (force) return Fail(held);
    warn(held);
    return std::string();
  }
  Result<adminclient::Client> hc = home.Client();
  if (!hc) {
    warn(Error::Wrapped("your profile at home: " + hc.error().text(), hc.error()));
    return std::string();
  }
  // The call to the home carries nothing itself: a hook leading back here would wait for the
  // renewal lock this call already holds.
  hc->Carry = nullptr;
  hc->CarryTrust = nullptr;
  hc->SeeClip = nullptr;
  const std::string kid = hc->Key->Public().Kid();
  adminStatements source(*hc, home_org);
  Status renewed = renew(home, ctx, source, kid, now);
  if (renewed) {
    home.Hold.reset();
  } else if (const auto* refused = As<StatementRefusedError>(renewed.error())) {
    home.Hold = StatementHold{now_ms + kHoldMS, refused->Code, refused->Msg};
  } else if (!ctx.Done()) {
    // Not reached when the caller's context has ended, which says nothing about the home. The
    // empty code marks an outage, not a refusal.
    home.Hold = StatementHold{now_ms + kHoldMS, "", ""};
  }
  // Saved after a failure too: the hold has to reach the file, and so does the counter the request
  // may have moved.
  if (Status kept = home.Keep(home_path, *hc); !kept)
    return Fail(Error::Wrapped("keeping your home's statement and counter: " + kept.error().text(),
                               kept.error()));
  if (ownHome()) {
    self->Statement = home.Statement;
    self->Hold = home.Hold;
  }
  // The hand-off may run the agent, and other calls needn't wait for that; home is this call's own
  // copy.
  lock.Release();
  if (renewed) {
    if (self->Handoff) {
      if (Status h = HandStatement(home, ctx, *self->Handoff, now); !h) note(h.error());
    }
    return carry(*home.Statement);
  }
  const Error& err = renewed.error();
  if (As<StatementRefusedError>(err) != nullptr || force) return Fail(err);
  // After an outage the old statement serves until it lapses; valid() looks at home again because
  // renew may have changed the statement.
  if (valid()) return carry(*home.Statement);
  warn(Error::Wrap(kErrNoStatement, err.text()));
  return std::string();
}

void State::seeClip(std::chrono::milliseconds d) {
  Result<Profile> home = Load(home_path);
  if (!home) return;
  const int64_t ms = boundClip(d.count());
  if (ms >= clipOf(*home)) return;
  home->ClipMS = ms;
  (void)home->Save(home_path);
  if (ownHome()) self->ClipMS = ms;
}

}  // namespace carry_impl

korvel::Clock& carryClock() {
  static korvel::Clock clock;
  return clock;
}

Status homeMatches(const Profile& p, const std::string& home_path, const Profile& home) {
  if (!p.Home) return Ok();
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(home_path, ec);
  if (ec) return Fail(fmt::format("your profile at home ({}): {}", home_path, ec.message()));
  if (anotherSeat(resolved.string(), home))
    return Fail(fmt::format(
        "{} is now a second person's sign-in on this Windows account: a visit carries only your "
        "own home's statement",
        home_path));
  if (home.Org != p.Home->org || !sameAPI(home.API, p.Home->api))
    return Fail(fmt::format(
        "your profile at home ({}) is now for {} at {}, not the home this visit names ({} at {})",
        home_path, home.Org, home.API, p.Home->org, p.Home->api));
  // The statement is asked for under the home profile's key, so it wouldn't vouch for a visit that
  // signs with another one.
  if (home.KeyName != p.KeyName || home.KeyStore != p.KeyStore)
    return Fail(fmt::format("your profile at home ({}) now holds another key than this visit's",
                            home_path));
  return Ok();
}

void Carry(Profile& p, adminclient::Client& c, const std::string& path, std::ostream* warn) {
  auto st = std::make_shared<carry_impl::State>();
  st->self = &p;
  // A profile without a home seat is its own home: both paths are then the same and ownHome()
  // holds.
  st->home_org = p.Home ? p.Home->org : p.Org;
  st->home_path = p.Home ? p.Home->path : path;
  st->own_path = path;
  st->writer = warn;
  c.CarryTrust = [st](const Context&, std::string_view,
                      std::string_view statement) -> Result<std::string> {
    MutexLock lock(st->trust_mu);
    auto it = st->trust.find(statement);
    return it == st->trust.end() ? std::string() : it->second;
  };
  c.Carry = [st](const Context& ctx, std::string_view org, bool force) {
    return st->hook(ctx, org, force);
  };
  c.SeeClip = [st](std::chrono::milliseconds d) { st->seeClip(d); };
}

Result<adminclient::Client> CarryingClient(Profile& p, const std::string& path,
                                           std::ostream* warn) {
  adminclient::Client c = KORVEL_TRY(p.Client());
  if (!p.Handoff) p.Handoff = std::make_shared<AgentStatementHandoff>();
  Carry(p, c, path, warn);
  return c;
}

}  // namespace korvel::cliprofile
