/*
 * Parses grant docs and decides which doc may follow which. Parse turns an envelope into a Parsed
 * without checking its signature, and Next applies a Parsed to the held Chain, returning either
 * the new chain or a refusal. Next touches no storage and leaves the held chain unchanged, so the
 * caller has to store the result. The smaller functions supply the comparisons, time limits and
 * text formats that Next and the delivery code share.
 */
#include "grants/doc.h"

#include <charconv>
#include <regex>

#include "base/grant_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "protocol/strict_json.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::grants::Doc);

namespace korvel::grants {

namespace doc_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The terms of a document as one record, compared as its JSON text.
struct TermsRec {
  std::string G;
  std::string E;
  Resources R;
  std::vector<std::string> GG;
  std::vector<Port> P;
  std::string End;
  // A grant without an end leaves End out of the text, so it compares equal to another one without
  // an end.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"End"};
};
BOOST_DESCRIBE_STRUCT(TermsRec, (), (G, E, R, GG, P, End))

bool CrockfordUpper(char c) {
  // Digits and capital letters except I, L, O and U; lower case is refused and not folded.
  if (c >= '0' && c <= '9') return true;
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

// Prepared once; read-only afterwards.
const std::regex& HeldSeqPattern() {
  // Must match the refusal Next builds for a wrong prev, "(seq N)" included. If the two drift
  // apart, HeldSeqOf returns 0 and deliverDoc no longer knows where to resume.
  static const std::regex re(std::string(kPrevMismatch) + R"( \(seq (\d+)\))");
  return re;
}

}  // namespace doc_cc

std::string PortText(const Port& p) { return fmt::format("{{Port:{} Proto:{}}}", p.port, p.proto); }

// Covers what a later doc may not change. Fields such as urls, names, endpoints and not_after are
// left out, which is why a refresh can replace them. Groups in another order give another text and
// count as changed terms.
std::string Terms(const Doc& d) {
  return json::Marshal(doc_cc::TermsRec{.G = d.grantor,
                                        .E = d.grantee,
                                        .R = d.resources,
                                        .GG = d.grantee_groups,
                                        .P = d.ports,
                                        .End = d.ends_at});
}

// An unreadable ends_at looks the same as none here; Next parses the field itself and refuses such
// a doc.
std::optional<Time> Ends(const Doc& d) {
  if (d.ends_at.empty()) return std::nullopt;
  Result<Time> t = ParseRFC3339(d.ends_at);
  if (!t) return std::nullopt;
  return *t;
}

// The earlier of t and the grant's end, or t when there is no end.
Time CapNotAfter(const Doc& d, Time t) {
  std::optional<Time> end = Ends(d);
  return end && *end < t ? *end : t;
}

// The prefix takes 4 characters and the base32 part 26, hence 30.
bool GrantIDOK(std::string_view id) {
  if (id.size() != 30 || !id.starts_with("grt_")) return false;
  for (char c : id.substr(4))
    if (!doc_cc::CrockfordUpper(c)) return false;
  return true;
}

std::optional<GrantDocKind> DocKind(std::string_view kind) {
  Result<GrantDocKind> k = ParseEnum<GrantDocKind>(kind);
  if (!k) return std::nullopt;
  return *k;
}

// An unknown kind isn't an error here: Kind stays empty and Next refuses it. Hash is taken over
// the body, and it is the value the next doc must carry as prev. Raw keeps the whole envelope for
// passing on.
Result<Parsed> Parse(std::span<const uint8_t> envelope) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(envelope, kDocLimit);
  if (!env || env->p != "grant") return Fail("grants: not a grant envelope");
  Parsed out;
  out.Body = KORVEL_TRY(env->Body());
  KORVEL_TRY(protocol::DecodeStrict(out.Body, kDocLimit, &out.Doc));
  if (out.Doc.pv != 1) return Fail("grants: pv");
  if (!GrantIDOK(out.Doc.id))
    return Fail("grants: id isn't a grant id (grt_ and 26 base32 characters)");
  out.Kind = DocKind(out.Doc.kind);
  out.Hash = protocol::BodyHash(out.Body);
  out.Env = std::move(*env);
  out.Raw.assign(envelope.begin(), envelope.end());
  return out;
}

// An empty text gives 0, meaning no end, and returns before the range check that would refuse it.
// "14d" becomes 336 hours, the same as "336h".
Result<Duration> ParseTTL(std::string_view text) {
  if (text.empty()) return Duration{0};
  Duration d{0};
  bool ok = false;
  if (text.ends_with("d")) {
    std::string_view n = text.substr(0, text.size() - 1);
    // from_chars doesn't accept a leading plus sign, so it is removed first.
    if (n.starts_with("+")) n.remove_prefix(1);
    int64_t days = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), days);
    if (ec == std::errc() && end == n.data() + n.size() && !n.empty() && days < 106751 &&
        days > -106751) {
      d = std::chrono::hours(24 * days);
      ok = true;
    }
  } else if (Result<Duration> parsed = ParseDuration(text)) {
    d = *parsed;
    ok = true;
  }
  if (!ok) return Fail(fmt::format("--ttl {} isn't a duration (e.g. 336h or 14d)", Quote(text)));
  if (d < kMinTTL || d > kMaxTTL)
    return Fail(fmt::format(
        "--ttl {}: a grant's end is from 1 h to 30 d out (decision 71); leave --ttl out for a "
        "grant that runs until revoked",
        Quote(text)));
  return d;
}

Error chainRefusal(std::string text) { return Error::Wrap(kErrDocRefused, text); }

// The time checks come first and spare a revoke, so a grant can still be revoked after its end.
// Without a held chain an offer at seq 1 with no prev is the one way in; otherwise the held state
// decides.
Result<Chain> Next(const std::optional<Chain>& held, const Parsed& p, Time now) {
  const Doc& d = p.Doc;
  const bool revoke = p.Kind == GrantDocKind::kRevoke;
  Result<Time> not_after = ParseRFC3339(d.not_after);
  if (!not_after) return Fail(chainErr("not_after"));
  if (!revoke && *not_after > now + kReachLimit)
    return Fail(chainErr("not_after is more than 30 d out"));
  if (!d.ends_at.empty()) {
    Result<Time> ends = ParseRFC3339(d.ends_at);
    if (!ends) return Fail(chainErr("ends_at"));
    if (!revoke && *not_after > *ends)
      return Fail(chainErr("not_after is past the grant's end ({})", d.ends_at));
    if (!revoke && !(now < *ends)) return Fail(chainErr("the grant ended at {}", d.ends_at));
    if (p.Kind == GrantDocKind::kOffer && *ends > now + kReachLimit)
      return Fail(chainErr("ends_at is more than 30 d out"));
  }
  if (!held) {
    if (p.Kind != GrantDocKind::kOffer || d.seq != 1 || d.prev)
      return Fail(chainErr("an unknown grant id starts with an offer at seq 1"));
    if (d.author != d.grantor || d.grantor == d.grantee)
      return Fail(chainErr("an offer is the grantor's"));
    if (d.resources.Empty() || d.ports.empty() || d.grantee_groups.empty())
      return Fail(chainErr("an offer names resources, ports and grantee groups"));
    if (!d.resources.nat.empty()) return Fail(chainErr("{}", kNATRefusal));
    return Chain{.State = GrantState::kOffered, .Seq = 1, .LastHash = p.Hash, .Offer = d};
  }
  const Chain& c = *held;
  if (c.State == GrantState::kRevoked)
    return Fail(chainErr("grant {} was revoked: a revoked grant id is terminal", d.id));
  if (revoke) {
    if (d.author != c.Offer.grantor && d.author != c.Offer.grantee)
      return Fail(chainErr("a revoke is the grantor's or the grantee's"));
    if (Terms(d) != Terms(c.Offer))
      return Fail(chainErr("a later doc can't change the offer's terms"));
    Chain n = c;
    n.State = GrantState::kRevoked;
    n.LastHash = p.Hash;
    // A revoke's seq isn't checked, but the chain must still move forward: held at 5, a revoke at
    // seq 3 gives 6 and one at seq 9 gives 9.
    n.Seq = std::max(d.seq, c.Seq + 1);
    return n;
  }
  // Tested before prev, so a repeated doc is answered as not higher and not as a prev mismatch.
  // Senders take the first as delivered and start a catch-up on the second.
  if (d.seq <= c.Seq) return Fail(chainErr("seq {} {} ({})", d.seq, kNotHigher, c.Seq));
  if (!d.prev || *d.prev != c.LastHash) return Fail(chainErr("{} (seq {})", kPrevMismatch, c.Seq));
  if (Terms(d) != Terms(c.Offer))
    return Fail(chainErr("a later doc can't change the offer's terms"));
  Chain n = c;
  n.Seq = d.seq;
  n.LastHash = p.Hash;
  if (p.Kind == GrantDocKind::kAccept) {
    if (d.author != d.grantee || c.State != GrantState::kOffered || d.ca_sha.empty())
      return Fail(chainErr("an accept is the grantee's, of an offer, naming its CA"));
    // An accept alone doesn't activate the grant; the grantor's refresh does, and later refreshes
    // keep it active.
    n.State = GrantState::kAccepted;
  } else if (p.Kind == GrantDocKind::kRefresh) {
    if (d.author != d.grantor ||
        (c.State != GrantState::kAccepted && c.State != GrantState::kActive))
      return Fail(chainErr("a refresh is the grantor's, of an accepted grant"));
    n.State = GrantState::kActive;
  } else {
    return Fail(chainErr("kind {}", Quote(d.kind)));
  }
  return n;
}

// Reads N from a "(seq N)" refusal; no match or a number too large for int64 gives 0.
int64_t HeldSeqOf(std::string_view refusal) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(refusal.begin(), refusal.end(), m, doc_cc::HeldSeqPattern())) return 0;
  int64_t n = 0;
  std::string s = m[1].str();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() ? n : 0;
}

// Rounds down to whole seconds, so the written time is never later than t.
std::string DocTime(Time t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

}  // namespace korvel::grants
