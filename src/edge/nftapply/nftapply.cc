/*
 * Loads nftables documents into the kernel through the nft program and keeps the last one that
 * loaded, so that a failed change can be undone and a restart can bring the rules back. Apply
 * checks a document, tries it without effect, loads it and only then saves it; when loading or
 * saving fails it loads the saved copy again. Restore takes the same check and load from the saved
 * copy. The table's hash and counters are read back through the same runner, and a separate switch
 * handles IPv4 forwarding.
 */
#include "edge/nftapply/nftapply.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "base/child.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "render/nft/guard.h"

namespace korvel::edge::nftapply {
namespace {

constexpr size_t kDetailMax = 400;

// The casts matter: std::isspace is undefined for negative values, which a plain char gives for
// non-ASCII bytes.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Whole characters only: the detail travels in the strict health record.
std::string Cut(const std::string& s) { return CutUTF8(s, kDetailMax); }

}  // namespace

// The input goes to the child's standard input, where "-f -" reads it. A failure carries the
// arguments, the reason and the child's trimmed output, so nft's own message ends up in the
// outcome's detail.
Result<std::string> Exec::Run(const Context& ctx, std::string_view input,
                              const std::vector<std::string>& args) const {
  const std::string listed = FormatList(args);
  auto failed = [&](const std::string& why, std::string_view out) {
    return Fail(fmt::format("nft {}: {}: {}", listed, why, Trim(out)));
  };
  ChildOutcome c = RunChild(ctx, Bin.empty() ? "nft" : Bin, args, std::nullopt, input);
  if (c.err) return failed(c.err->text(), c.output);
  return c.output;
}

Applier::Applier(std::shared_ptr<const Runner> r, std::string dir, std::string profile)
    : r_(std::move(r)), dir_(std::move(dir)), profile_(std::move(profile)) {}

// An unknown profile is an error, so a misspelt one loads nothing instead of skipping the check.
Status Applier::Check(std::string_view doc) const {
  if (profile_ == "korvel") return render::nft::OwnTableOnly(doc);
  if (profile_ == "v0compat") return Ok();
  return Fail(fmt::format("nftapply: unknown profile \"{}\"", profile_));
}

// nft commits a file as one transaction, so a document that fails leaves none of its rules behind.
Status Applier::Load(const Context& ctx, std::string_view doc) const {
  auto out = r_->Run(ctx, doc, {"-f", "-"});
  if (!out) return Fail(out.error());
  return Ok();
}

std::string Applier::LastGood() const { return ReadFile(LastGoodPath()).value_or(""); }

Outcome Applier::Apply(const Context& ctx, std::string_view doc, const std::string& fp,
                       const std::string& applied_fp) const {
  // Starts as a failure that keeps the old fingerprint; the branches below overwrite only what
  // differs.
  Outcome o{.result = "failed", .fingerprint = applied_fp};
  auto last = ReadFile(LastGoodPath());
  const bool have_last = static_cast<bool>(last);
  // Puts the last good copy back; the text to append when that fails.
  auto put_back = [&](std::string_view refused, std::string_view restore) -> std::string {
    // Dereferences last, so callers test have_last first. The saved copy is checked again, as it
    // must suit the current profile as well.
    if (Status st = Check(*last); !st) return std::string(refused) + st.error().text();
    if (Status st = Load(ctx, *last); !st) return std::string(restore) + st.error().text();
    return "";
  };
  // The text is compared besides the fingerprint, and an empty fingerprint never matches. Nothing
  // is loaded on this path, but the table hash below is still taken afresh.
  if (!fp.empty() && fp == applied_fp && have_last && *last == doc) {
    o = Outcome{.result = "unchanged", .fingerprint = fp};
  } else if (Status st = Check(doc); !st) {
    // A refusal here or in the dry run ("-c") comes before any load, so the rules in force stay as
    // they were.
    o.detail = st.error().text();
  } else if (auto c = r_->Run(ctx, doc, {"-c", "-f", "-"}); !c) {
    o.detail = c.error().text();
  } else if (Status ld = Load(ctx, doc); ld) {
    // Saved only after the kernel took it, so the file never receives a document that failed to
    // load. If saving fails, the old rules go back, or a restart would bring up others than those
    // in force.
    if (Status w = WriteFileDurable(LastGoodPath(), doc, 0600); w) {
      o = Outcome{.result = "applied", .fingerprint = fp};
    } else {
      o.detail = "last-good not saved: " + w.error().text();
      if (have_last) o.detail += put_back("; last good refused: ", "; restore: ");
      o.settled = false;
    }
  } else {
    const std::string why = ld.error().text();
    std::string more = have_last ? put_back("; last good refused: ", "; restore: ") : "";
    // Empty means the copy was put back or there was none. Otherwise both errors are joined, as in
    // "apply: A; restore: B", and the outcome is marked unsettled.
    if (more.empty()) {
      o.result = "rolled_back";
      o.detail = why;
    } else {
      o.detail = "apply: " + why + more;
      o.settled = false;
    }
  }
  // A failed listing leaves the hash empty and doesn't change the result.
  o.table_hash = TableHash(ctx).value_or("");
  o.detail = Cut(o.detail);
  return o;
}

Result<bool> Applier::Restore(const Context& ctx) const {
  // Only a missing file means there is nothing to restore; other errors go on to the read.
  if (::access(LastGoodPath().c_str(), F_OK) != 0 && errno == ENOENT) return false;
  std::string doc = KORVEL_TRY(ReadFile(LastGoodPath()));
  KORVEL_TRY(Check(doc));
  KORVEL_TRY(Load(ctx, doc));
  return true;
}

Result<std::string> Applier::TableHash(const Context& ctx) const {
  // "-s" leaves counter values out, so passing traffic doesn't change the hash.
  std::string out = KORVEL_TRY(r_->Run(ctx, "", {"-s", "list", "table", "inet", "dadaze_nat"}));
  return HexEncode(Sha256(AsBytes(out)));
}

Result<std::map<std::string, uint64_t>> Applier::Counters(const Context& ctx) const {
  std::string out =
      KORVEL_TRY(r_->Run(ctx, "", {"-j", "list", "counters", "table", "inet", "dadaze_nat"}));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  if (ec) return Fail(fmt::format("nft counters: {}", ec.message()));
  const auto* top = v.if_object();
  const auto* list = top && top->contains("nftables") ? top->at("nftables").if_array() : nullptr;
  if (!list) return Fail("nft counters: no \"nftables\" array");
  std::map<std::string, uint64_t> m;
  for (const auto& el : *list) {
    const auto* o = el.if_object();
    // The array also holds entries of other kinds, which are skipped.
    if (!o || !o->contains("counter")) continue;
    const auto* c = o->at("counter").if_object();
    if (!c) return Fail("nft counters: \"counter\" is not an object");
    const auto* name = c->contains("name") ? c->at("name").if_string() : nullptr;
    if (!name) return Fail("nft counters: a counter without a name");
    uint64_t packets = 0;
    if (c->contains("packets")) {
      const auto& p = c->at("packets");
      // The parser gives 5 as a signed integer and only values above the signed range as unsigned,
      // so both kinds are accepted; -5 or 1.5 fails the whole call.
      if (p.is_uint64())
        packets = p.as_uint64();
      else if (p.is_int64() && p.as_int64() >= 0)
        packets = static_cast<uint64_t>(p.as_int64());
      else
        return Fail("nft counters: packets is not an unsigned integer");
    }
    m[std::string(*name)] = packets;
  }
  return m;
}

Status Forwarding::Set(bool on) const {
  const std::string path = Path.empty() ? "/proc/sys/net/ipv4/ip_forward" : Path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  const char* text = on ? "1\n" : "0\n";
  // Both texts are two bytes long; a shorter write counts as failed.
  const bool ok = ::write(fd, text, 2) == 2;
  // Saved first because close may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (!ok) return Fail(fmt::format("write {}: {}", path, std::strerror(e)));
  return Ok();
}

Result<bool> Forwarding::On() const {
  std::string text = KORVEL_TRY(ReadFile(Path.empty() ? "/proc/sys/net/ipv4/ip_forward" : Path));
  return !text.empty() && text[0] == '1';
}

}  // namespace korvel::edge::nftapply
