/*
 * Turns tun.peer_networks from a YAML node into checked prefixes, a lookup set and adapter routes,
 * and splits a peer certificate's networks by that set. ParsePeerNetworks leans on IsText to
 * refuse entries that are not text and on ValueText to show them in the error; MakePeerSet,
 * PeerRoute and the check of unsafe routes work on prefixes of the kind it returns. The functions
 * keep nothing between calls; only ScopeLogLimiter does, in a map under its mutex.
 */
#include "dadaze/engine/peers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "dadaze/engine/pki.h"

namespace korvel::dadaze::engine {
namespace peers {

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN")
    return true;
  std::string_view t = s;
  // std::from_chars takes no leading plus sign, so the sign goes first.
  if (t[0] == '+' || t[0] == '-') t.remove_prefix(1);
  if (t.starts_with("0x") || t.starts_with("0o")) return t.size() > 2;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  return ec == std::errc() && end == t.data() + t.size();
}

}  // namespace peers

bool IsText(const Node& n) {
  if (!n.IsScalar()) return false;
  // Quotes settle it before any word or number is looked at: '5' in quotes is a text, a bare 5 is
  // not.
  if (n.quoted) return true;
  const std::string& s = n.scalar;
  for (const char* w : {"true", "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL",
                        "~", "yes", "Yes", "no", "No", "on", "On", "off", "Off"})
    if (s == w) return false;
  return !peers::IsNumber(s);
}

std::string ValueText(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "<nil>";
    case Node::Kind::kScalar:
      return n.scalar;
    case Node::Kind::kSequence: {
      std::string out = "[";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += ValueText(n.items[i]);
      }
      return out + "]";
    }
    case Node::Kind::kMap: {
      std::string out = "map[";
      for (size_t i = 0; i < n.entries.size(); ++i) {
        if (i > 0) out += ' ';
        out += n.entries[i].first + ":" + ValueText(n.entries[i].second);
      }
      return out + "]";
    }
  }
  return {};
}

std::string ListText(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i > 0 ? " " : "") + l[i];
  return out + "]";
}

std::string ListText(const std::vector<IPPrefix>& l) {
  std::vector<std::string> s;
  for (const IPPrefix& p : l) s.push_back(p.String());
  return ListText(s);
}

std::string ListText(const std::vector<IPAddr>& l) {
  std::vector<std::string> s;
  for (const IPAddr& a : l) s.push_back(a.String());
  return ListText(s);
}

// A caller must allow for the null result: InPeerSet does, but SplitPeerNetworks takes a reference
// and needs a real set.
PeerSet MakePeerSet(const std::vector<IPPrefix>& list) {
  if (list.empty()) return nullptr;
  auto t = std::make_shared<PrefixTable<bool>>();
  for (const IPPrefix& p : list) t->Insert(p, true);
  return t;
}

// One bad entry fails the whole list, so a caller never gets part of it. The checks of an entry
// run from form to meaning, and the first that fails gives the message.
Result<std::vector<IPPrefix>> ParsePeerNetworks(const Node& root,
                                                const std::vector<IPPrefix>& own) {
  std::vector<IPPrefix> out;
  const Node* n = root.At("tun.peer_networks");
  if (n == nullptr || n->IsNull()) return out;
  if (!n->IsSequence()) return Fail("tun.peer_networks is not an array");
  for (size_t i = 0; i < n->items.size(); ++i) {
    const Node& e = n->items[i];
    const size_t num = i + 1;
    if (!IsText(e))
      return Fail(
          fmt::format("entry {} in tun.peer_networks is not a string: {}", num, ValueText(e)));
    Result<IPPrefix> p = IPPrefix::Parse(e.scalar);
    if (!p)
      return Fail(
          fmt::format("entry {} in tun.peer_networks failed to parse: {}", num, p.error().text()));
    const IPPrefix masked = p->Masked();
    if (masked != *p)
      return Fail(fmt::format("entry {} in tun.peer_networks has host bits set, use {}", num,
                              masked.String()));
    if (p->Bits() == 0)
      return Fail(
          fmt::format("entry {} in tun.peer_networks is a default route: {}", num, p->String()));
    for (const IPPrefix& o : own) {
      const IPPrefix om = o.Masked();
      if (om.Overlaps(*p))
        return Fail(fmt::format(
            "entry {} in tun.peer_networks overlaps the configured vpn networks; peer network: "
            "{}, network: {}",
            num, p->String(), om.String()));
    }
    out.push_back(*p);
  }
  return out;
}

Status CheckUnsafeRoutesOutsidePeerNetworks(const std::vector<Route>& unsafe,
                                            const std::vector<IPPrefix>& peers) {
  for (size_t i = 0; i < unsafe.size(); ++i)
    for (const IPPrefix& p : peers)
      if (p.Contains(unsafe[i].Cidr.Addr()))
        return Fail(fmt::format(
            "entry {}.route in tun.unsafe_routes is contained within tun.peer_networks; route: "
            "{}, peer network: {}",
            i + 1, unsafe[i].Cidr.String(), p.String()));
  return Ok();
}

Route PeerRoute(const IPPrefix& p) {
  return Route{.MTU = 0, .Metric = 0, .Cidr = p, .Via = {}, .Install = true, .Peer = true};
}

std::vector<std::string> OwnIssuers(const CertState& cs) {
  std::vector<std::string> out;
  for (int version : {cert::kVersion1, cert::kVersion2}) {
    if (cs.cert.Version() != version) continue;
    std::string issuer = cs.cert.Issuer();
    // An empty issuer would name no CA, so it must not enter the list that peers' issuers are
    // compared with.
    if (issuer.empty() || std::find(out.begin(), out.end(), issuer) != out.end()) continue;
    out.push_back(std::move(issuer));
  }
  return out;
}

PeerSplit SplitPeerNetworks(const std::vector<IPPrefix>& networks, const PrefixTable<bool>& peers) {
  PeerSplit s;
  for (const IPPrefix& n : networks) (peers.Contains(n.Addr()) ? s.kept : s.dropped).push_back(n);
  return s;
}

bool ScopeLogLimiter::Allow(const std::string& fingerprint, Time now) {
  MutexLock lock(mu_);
  if (seen_) {
    auto it = seen_->find(fingerprint);
    // A refusal leaves the stored time alone, so a peer that keeps coming back still gets a
    // warning once the window has passed.
    if (it != seen_->end() && now - it->second < kWindow) return false;
  }
  // Covers both the first use and a full map. The cut comes before the insert, so the map holds at
  // most 513 entries right after one.
  if (!seen_ || seen_->size() >= kLimit) {
    auto fresh = std::make_unique<std::unordered_map<std::string, Time>>();
    if (seen_)
      for (const auto& [fp, at] : *seen_) {
        // Which fresh entries survive follows the map's unspecified order; a fresh one left out
        // may warn again before its ten minutes are over.
        if (fresh->size() >= kKeep) break;
        if (now - at < kWindow) fresh->emplace(fp, at);
      }
    seen_ = std::move(fresh);
  }
  (*seen_)[fingerprint] = now;
  return true;
}

size_t ScopeLogLimiter::size() const {
  MutexLock lock(mu_);
  return seen_ ? seen_->size() : 0;
}

}  // namespace korvel::dadaze::engine
