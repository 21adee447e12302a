/*
 * Writes a probe object, then writes other content under the same name and expects the create-only
 * refusal. The outcome carries the steps reached beside the status.
 */
#include "signer/escrow/escrow_check.h"

#include "base/gotext.h"
#include "base/json.h"
#include "signer/custody/errors.h"

namespace korvel::signer {
namespace {

std::string SanitizeHost(std::string_view host) {
  std::string out;
  // Steps by decoded character but limits the output, so a two-byte letter costs one "-" of the
  // 40.
  for (size_t i = 0; i < host.size() && out.size() < 40;) {
    auto [r, n] = detail::DecodeRune(host, i);
    bool keep =
        (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-';
    out += keep ? static_cast<char>(r) : '-';
    i += n;
  }
  return out;
}

}  // namespace

EscrowCheckOutcome EscrowCheck(const Context& ctx, EscrowStore* store, std::string_view host,
                               Time now) {
  if (!store) return {std::nullopt, Fail("escrow: no escrow is configured")};
  const std::string h = SanitizeHost(host);
  EscrowCheckResult res{.object = "probe-" + h + "-" + std::to_string(UnixSeconds(now)) + ".json"};

  json::Writer w;
  w.BeginObject();
  w.Key("probe");
  w.Bool(true);
  w.Key("host");
  w.String(h);
  w.Key("ts");
  w.String(FormatRFC3339(now));
  w.EndObject();
  // A failed create ends the check with created still false; the second write would prove nothing.
  if (Status st = store->Put(ctx, res.object, AsBytes(w.str())); !st)
    return {res, Fail(Error::Prefix("escrow check: create", st.error()))};
  res.created = true;

  Status again = store->Put(ctx, res.object, AsBytes(R"({"probe":"overwrite"})"));
  // Just this error counts as proof: a 403 or a broken connection also fails the write, but says
  // nothing about overwrites.
  if (!again && Is(again.error(), kErrEscrowExists)) {
    res.overwrite_refused = true;
    return {res, Ok()};
  }
  return {res, Fail("escrow check: the overwrite wasn't refused as create-only: " +
                    (again ? std::string("<nil>") : again.error().text()))};
}

}  // namespace korvel::signer
