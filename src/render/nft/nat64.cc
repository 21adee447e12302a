/*
 * Writes and reads the NAT64 document, with NAT64Doc::Check as the gate on both sides.
 * BuildNAT64Doc fills a NAT64Doc, makes the front addresses canonical, sorts them and marshals the
 * record once it passes Check. ParseNAT64Doc isolates the first JSON value, parses it, refuses
 * unknown members, decodes into a NAT64Doc and hands that to the same Check. Check repairs
 * nothing, so canonical text and ascending fronts must be in place before it runs.
 */
#include "render/nft/nat64.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <initializer_list>

#include "base/gotext.h"
#include "base/json.h"
#include "render/nft/ifname.h"

namespace korvel::render::nft {
namespace {

constexpr std::string_view kDocPrefix = "nft: nat64 doc: ";

bool IsV6(const IPAddr& a) { return a.Is6() && !a.Is4In6(); }

// Go's wording for a member its record doesn't have.
Status OnlyMembers(const boost::json::object& o, std::initializer_list<std::string_view> names) {
  for (const auto& kv : o)
    if (std::find(names.begin(), names.end(), std::string_view(kv.key())) == names.end())
      return Fail(fmt::format("json: unknown field {}", Quote(kv.key())));
  return Ok();
}

// Runs before decoding. Names are compared byte for byte, so "MTU" is refused although "mtu" is
// known.
Status KnownMembers(const boost::json::value& v) {
  const boost::json::object* o = v.if_object();
  if (!o) return Ok();  // the decoder names the wrong type
  KORVEL_TRY(OnlyMembers(*o, {"prefix", "pool", "tun", "mtu", "fronts"}));
  // A fronts member that isn't an array, or an entry that isn't an object, passes here and is left
  // to the decoder.
  if (const boost::json::value* f = o->if_contains("fronts"); f && f->is_array())
    for (const boost::json::value& e : f->get_array())
      if (const boost::json::object* fo = e.if_object())
        KORVEL_TRY(OnlyMembers(*fo, {"addr", "lan_port", "upstream"}));
  return Ok();
}

// The text of the first JSON value of doc, or an error when something other
// than white space follows it. A doc whose first value doesn't end cleanly
// is returned whole, for the decoder to name the fault.
Result<std::string_view> FirstValue(std::string_view doc) {
  boost::json::parse_options opt;
  // Boost's default depth limit is 32. The higher limit and the UTF-8 leniency keep this scan from
  // stopping early, as it only looks for where the value ends.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  const size_t n = p.write_some(doc.data(), doc.size(), ec);
  if (ec || !p.done()) return doc;
  for (char c : doc.substr(n))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return Fail(std::string(kDocPrefix) + "trailing data");
  return doc.substr(0, n);
}

}  // namespace

bool AddrLess(std::string_view a, std::string_view b) {
  Result<IPAddr> x = IPAddr::Parse(a), y = IPAddr::Parse(b);
  if (x && y) return *x < *y;
  return a < b;
}

Result<NAT64> NAT64Doc::Check() const {
  NAT64 out;
  Result<IPPrefix> pre = IPPrefix::Parse(prefix);
  // Comparing the text with its own canonical form leaves one spelling per network: 64:FF9B:1::/96
  // parses but is refused.
  if (!pre || !IsV6(pre->Addr()) || pre->Bits() != 96 || !pre->IsCanonical() ||
      pre->String() != prefix)
    return Fail(
        fmt::format("nft: the NAT64 prefix {} must be a canonical IPv6 /96", Quote(prefix)));
  Result<IPPrefix> pl = IPPrefix::Parse(pool);
  if (!pl || !pl->Addr().Is4() || pl->Bits() < 16 || pl->Bits() > 30 || !pl->IsCanonical() ||
      pl->String() != pool)
    return Fail(fmt::format("nft: the translation pool {} must be an IPv4 network from /16 to /30",
                            Quote(pool)));
  if (!IsInterfaceName(tun))
    return Fail(
        fmt::format("nft: the translator interface {} isn't an interface name", Quote(tun)));
  if (mtu < kNAT64MinMTU || mtu > kNAT64MaxMTU)
    return Fail(fmt::format("nft: the NAT64 MTU {} is outside 1280 (IPv6's minimum) to {}", mtu,
                            kNAT64MaxMTU));
  // Starts invalid, so the first front skips the order test.
  IPAddr prev;
  for (const NAT64Front& f : fronts) {
    Result<IPAddr> a = IPAddr::Parse(f.addr);
    if (!a || !IsV6(*a) || a->String() != f.addr || !pre->Contains(*a))
      return Fail(fmt::format("nft: front {} isn't a canonical address in {}", Quote(f.addr),
                              pre->String()));
    // Strictly ascending: an equal address fails like a smaller one, so repeats are found without
    // a set.
    if (prev.valid() && !(prev < *a))
      return Fail(fmt::format("nft: front {} is out of order or twice", f.addr));
    prev = *a;
    if (f.lan_port < 1 || f.lan_port > 65535)
      return Fail(fmt::format("nft: front {}: LAN port {} out of range", f.addr, f.lan_port));
    if (f.upstream != "http" && f.upstream != "https")
      return Fail(
          fmt::format("nft: front {}: upstream {} (http or https)", f.addr, Quote(f.upstream)));
  }
  out.Prefix = *pre;
  out.Pool = *pl;
  out.Tun = tun;
  out.MTU = mtu;
  out.Fronts = fronts;
  return out;
}

Result<std::string> BuildNAT64Doc(const IPPrefix& prefix, const IPPrefix& pool, int64_t mtu,
                                  std::string_view tun, const std::vector<NAT64Front>& fronts) {
  NAT64Doc d;
  d.prefix = prefix.String();
  d.pool = pool.String();
  d.tun = std::string(tun);
  d.mtu = mtu;
  d.fronts = fronts;
  // An address that doesn't parse keeps its text, and Check then refuses it by name.
  for (NAT64Front& f : d.fronts)
    if (Result<IPAddr> a = IPAddr::Parse(f.addr)) f.addr = a->String();
  std::stable_sort(d.fronts.begin(), d.fronts.end(), [](const NAT64Front& a, const NAT64Front& b) {
    return AddrLess(a.addr, b.addr);
  });
  KORVEL_TRY(d.Check());
  return json::Marshal(d);
}

Result<NAT64> ParseNAT64Doc(std::string_view doc) {
  const std::string_view text = KORVEL_TRY(FirstValue(doc));
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return Fail(Error::Prefix("nft: nat64 doc", v.error()));
  if (Status st = KnownMembers(*v); !st) return Fail(Error::Prefix("nft: nat64 doc", st.error()));
  // A member absent from the JSON keeps its default, so a missing mtu reaches Check as 0 and is
  // refused.
  NAT64Doc d;
  if (Status st = json::FromValue(*v, &d); !st)
    return Fail(Error::Prefix("nft: nat64 doc", st.error()));
  return d.Check();
}

}  // namespace korvel::render::nft
