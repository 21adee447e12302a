/*
 * Replays the log from envelopes to a State. Fold builds the root chain and the verified
 * delegations, then walks the entries once: link to the previous entry, allocator signature, pin,
 * and last the statement through State::Apply. A statement is thus applied only under an entry
 * already tied to the log. Faults up to the pin check return at once, while foldEntry records a
 * statement's fault in its org and lets the walk go on. Pin coverage and the single-org result are
 * judged after the last entry.
 */
#include "registry/fold.h"

#include <fmt/format.h>

#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/errors.h"
#include "registry/statement.h"

namespace korvel::registry {
namespace {

Error Broken(std::string_view detail) { return fmtErr(kErrBrokenChain, detail); }

// The allocator key in force for gseq: the last delegation from at or before
// it, judged by the time the entry states, never the reader's clock, so an
// old log stays verifiable after its delegations expire.
Result<const protocol::PublicKey*> allocatorFor(const std::vector<VerifiedDelegation>& dels,
                                                int64_t gseq, Time ts) {
  // verifyDelegations left dels with from_gseq strictly rising, so the last match is the nearest.
  // With grants from 0 and 100, gseq 99 gets the first and gseq 100 the second.
  const VerifiedDelegation* in_force = nullptr;
  for (const VerifiedDelegation& d : dels)
    if (d.D.from_gseq <= gseq) in_force = &d;
  if (!in_force)
    return Fail(fmtErr(kErrDelegation, fmt::format("no delegation covers gseq {}", gseq)));
  // A ts equal to not_after still passes. An expired grant isn't replaced by an earlier one, even
  // if that one runs longer.
  if (ts > in_force->NotAfter)
    return Fail(
        fmtErr(kErrDelegation, fmt::format("gseq {} is past its delegation's not_after", gseq)));
  return &in_force->Allocator;
}

// Marks the org broken (the first reason stays) and lists the problem.
void breakOrg(State& s, const std::string& org, const std::string& reason) {
  // operator[] makes the org if it isn't there, so a fault can be recorded for an org that no
  // statement set up.
  OrgState& o = s.orgs[org];
  if (o.id.empty()) o.id = org;
  if (o.broken.empty()) o.broken = reason;
  s.problems.push_back(org + ": " + reason);
}

// Applies the statement one entry logs; a fault of the statement breaks
// only its org.
void foldEntry(State& s, const ParsedEntry& pe, const protocol::PublicKey& allocator,
               const Input& in) {
  const Entry& e = pe.E;
  // Fold has already checked the link and signature of a skipped entry, so a single-org fold needs
  // no statements of other orgs.
  if (!in.OnlyOrg.empty() && e.org != in.OnlyOrg) return;
  if (const OrgState* o = s.Org(e.org); o && !o->broken.empty()) return;
  auto it = in.Statements.find(e.statement);
  if (it == in.Statements.end())
    return breakOrg(s, e.org, fmt::format("gseq {}: statement {} missing", e.gseq, e.statement));
  Result<Parsed> p = ParseStatement(it->second);
  // The map key is the caller's word, so the parsed statement's own hash and org are compared with
  // the entry.
  if (!p || p->Hash != e.statement || p->St.org != e.org)
    return breakOrg(s, e.org, fmt::format("gseq {}: statement doesn't match its entry", e.gseq));
  if (Status st = s.Apply(*p, e.gseq, allocator); !st)
    breakOrg(s, e.org, fmt::format("gseq {} ({}): {}", e.gseq, p->St.type, st.error().text()));
}

}  // namespace

Result<State> Fold(const Input& in) {
  Result<protocol::RootChain> chain =
      protocol::NewRootChain(in.Root, in.Rollovers, in.RootPin ? &*in.RootPin : nullptr);
  if (!chain) return Fail(wrapBoth(kErrDelegation, chain.error()));
  std::vector<VerifiedDelegation> dels = KORVEL_TRY(verifyDelegations(*chain, in.Delegations));
  if (in.Entries.empty()) return Fail(Broken("no entries"));

  State s;
  s.partial = !in.OnlyOrg.empty();
  s.zone_domain = in.ZoneDomain;
  s.zone_history = in.ZoneHistory;
  s.roots.kids = chain->Pin();

  std::optional<Checkpoint> prev;
  bool pin_reached = false;
  for (size_t i = 0; i < in.Entries.size(); ++i) {
    Result<ParsedEntry> pe = ParseEntry(in.Entries[i]);
    if (!pe) return Fail(Broken(fmt::format("entry {}: {}", i, pe.error().text())));
    const Entry& e = pe->E;
    // prev is unset for the first entry alone: a single-org range may start at any gseq, a full
    // fold must start at 0.
    if (prev) {
      if (e.gseq != prev->gseq + 1 || !e.gprev || *e.gprev != prev->hash)
        return Fail(Broken(fmt::format("gseq {} doesn't follow gseq {}", e.gseq, prev->gseq)));
    } else if (!s.partial && (e.gseq != 0 || e.gprev)) {
      return Fail(Broken("a full fold starts at genesis (gseq 0, no gprev)"));
    }
    Result<Time> ts = ParseRFC3339(e.ts);
    if (!ts) return Fail(Broken(fmt::format("gseq {}: ts", e.gseq)));
    const protocol::PublicKey* allocator = KORVEL_TRY(allocatorFor(dels, e.gseq, *ts));
    if (!pe->Env.Verify(*allocator))
      return Fail(Broken(fmt::format("gseq {}: the allocator signature doesn't verify", e.gseq)));
    if (in.Pin && e.gseq == in.Pin->gseq) {
      if (pe->Hash != in.Pin->hash)
        return Fail(fmtErr(
            kErrFork, fmt::format("gseq {}: pinned {}, got {}", e.gseq, in.Pin->hash, pe->Hash)));
      pin_reached = true;
    }
    foldEntry(s, *pe, *allocator, in);
    // The statement was applied yet made no org, as the operator's do. A refused one would have
    // made it through breakOrg.
    if (s.partial && e.org == in.OnlyOrg && !s.orgs.contains(in.OnlyOrg))
      return Fail(kErrProofIncomplete);
    prev = Checkpoint{e.gseq, pe->Hash};
  }
  s.head = *prev;

  if (in.Pin) {
    if (s.head.gseq < in.Pin->gseq)
      return Fail(
          fmtErr(kErrBelowPin, fmt::format("head {} < pinned {}", s.head.gseq, in.Pin->gseq)));
    // The head is at or past the pin but no entry had its gseq, so the range began after it: pin 5
    // with entries 7 to 9 ends here.
    if (!pin_reached)
      return Fail(
          Broken(fmt::format("the range doesn't reach the pinned checkpoint {}", in.Pin->gseq)));
  }
  if (s.partial) {
    const OrgState* o = s.Org(in.OnlyOrg);
    if (!o)
      return Fail(
          fmtErr(kErrProofIncomplete, fmt::format("org {} isn't in the range", in.OnlyOrg)));
    if (!o->broken.empty()) {
      // Built before s is moved on the next line, since o points into s.
      std::string text = fmt::format("registry: org {}: {}", in.OnlyOrg, o->broken);
      return Fail(Error::Typed(std::move(text), std::move(s)));
    }
  }
  return s;
}

}  // namespace korvel::registry
