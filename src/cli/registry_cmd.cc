/*
 * Turns the words after `korvel registry` into one JSON answer and an exit code. runRegistry
 * checks the root key, fills a registry::Input over HTTP (fetchInput) or from a folder
 * (readMirror), and hands a copy to foldPinned, whose folded state the verbs then read. The pin
 * file is compared and rewritten inside foldPinned, so that happens before the verb is acted on.
 * Only fetchInput starts threads, and it joins them before it returns. checkReserve works on the
 * folded state alone.
 */
#include "cli/registry_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "cli/answer.h"
#include "dadaze/cert/cert.h"
#include "net/client.h"
#include "protocol/rollover.h"
#include "registry/entry.h"
#include "registry/errors.h"
#include "registry/mirror/mirror.h"
#include "registry/pin.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::cli::ReserveReport);
KORVEL_JSON_LOCAL(korvel::json::RawJson);
KORVEL_JSON_LOCAL(std::vector<korvel::json::RawJson>);

namespace korvel::cli {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kUsage =
    "usage: korvel registry show <handle>|verify|mirror|check-reserve --url <registry> (or "
    "--mirror <dir>) --root <b64 root pub>\n";
constexpr std::string_view kNATRegion = "fd14:4fbb:fff0::/44";
// Passed with each GET, so it bounds one page or one statement, not the whole log: 64 << 20 is
// 67108864 bytes.
constexpr size_t kBodyLimit = 64u << 20;
constexpr int kPageLimit = 1000;
// Statement GETs in flight at once.
constexpr size_t kStatementFetchers = 8;

// The pin file: the pinned head and the root chain's key ids.
struct pinFile {
  int64_t gseq = 0;
  std::string hash;
  // May be absent: a pin file that holds only a head pins no root chain.
  std::optional<protocol::RootPin> roots;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"roots"};
};
BOOST_DESCRIBE_STRUCT(pinFile, (), (gseq, hash, roots))

struct registryPage {
  // Elements stay JSON text because ParseEntry and registry::Input take text, not decoded records.
  std::vector<json::RawJson> entries;
  std::vector<json::RawJson> delegations;
  std::vector<json::RawJson> rollovers;
};
BOOST_DESCRIBE_STRUCT(registryPage, (), (entries, delegations, rollovers))

// The answers; members declared in alphabetical order.
struct registryError {
  std::string error;
  bool ok = false;
};
BOOST_DESCRIBE_STRUCT(registryError, (), (error, ok))

struct showAnswer {
  registry::Checkpoint head;
  bool ok = true;
  registry::OrgState org;
};
BOOST_DESCRIBE_STRUCT(showAnswer, (), (head, ok, org))

struct verifyAnswer {
  registry::Checkpoint head;
  bool ok = true;
  int64_t orgs = 0;
  std::optional<std::vector<std::string>> problems;  // null when there are none
};
BOOST_DESCRIBE_STRUCT(verifyAnswer, (), (head, ok, orgs, problems))

struct mirrorAnswer {
  int64_t entries = 0;
  registry::Checkpoint head;
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(mirrorAnswer, (), (entries, head, ok))

std::vector<std::string> texts(const std::vector<json::RawJson>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const json::RawJson& r : list) out.push_back(r.text);
  return out;
}

// One GET below the registry's base, decoded as JSON into *out.
template <class T>
Status getJSON(const Context& ctx, const net::HttpClient& http, const std::string& base,
               const std::string& path, T* out) {
  // The error below names the path without the base, so its text is the same whichever registry
  // was asked.
  net::ClientRequest req{.method = "GET", .path = base + path, .read_at_most = kBodyLimit};
  net::Response resp = KORVEL_TRY(http.Do(ctx, req));
  if (resp.status != 200) return Fail(fmt::format("GET {}: HTTP {}", path, resp.status));
  return json::Unmarshal(resp.body, out);
}

// Reads the log page by page, then the statements in parallel. A failure can leave *in partly
// filled, so the caller must drop it. Trailing slashes of url go because each path below starts
// with one.
Status fetchInput(const Context& ctx, std::string url, registry::Input* in) {
  while (url.ends_with('/')) url.pop_back();
  net::HttpClient http(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  registryPage page;
  // n counts the entries received, not the pages, so a registry that sends fewer than kPageLimit
  // at a time still works. With 1500 entries and full pages the requests start at 0, 1000 and
  // 1500; the third reply is empty and ends the loop.
  for (size_t n = 0;;) {
    page = {};
    KORVEL_TRY(getJSON(ctx, http, url,
                       fmt::format("/v1/registry/entries?from={}&limit={}", n, kPageLimit), &page));
    if (page.entries.empty()) break;
    for (json::RawJson& e : page.entries) in->Entries.push_back(std::move(e.text));
    n += page.entries.size();
  }
  // page still holds the last reply, the one without entries, so both lists come from that single
  // reply and aren't gathered over the pages.
  in->Delegations = texts(page.delegations);
  in->Rollovers = texts(page.rollovers);
  // The statement hash of every entry up to the first that can't be parsed.
  std::vector<std::string> hashes;
  std::optional<Error> unparsed;
  for (const std::string& raw : in->Entries) {
    Result<registry::ParsedEntry> e = registry::ParseEntry(raw);
    if (!e) {
      // Kept for later instead of returned: a statement missing before this entry has to be
      // reported first.
      unparsed = e.error();
      break;
    }
    hashes.push_back(e->E.statement);
  }
  // A statement GET waits on its round trip far longer than it works, so a
  // few run at once. Indices are handed out in order and a failure stops
  // new ones: every statement before the first failure is fetched, and the
  // failure reported is the one a walk in entry order meets first.
  std::vector<std::string> bodies(hashes.size());
  // One slot per index in both vectors. Each index goes to one worker, so the slots need no lock,
  // and they are read only after the joins.
  std::vector<std::optional<Error>> failed(hashes.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto worker = [&] {
    while (!stop) {
      // The atomic increment gives no index out twice. next runs past the end, as each idle worker
      // draws one index too many and returns on it.
      const size_t i = next++;
      if (i >= hashes.size()) return;
      json::RawJson st;
      if (Status got = getJSON(ctx, http, url, "/v1/registry/statements/" + hashes[i], &st); !got) {
        failed[i] = got.error();
        // Stops new draws only. A worker already busy with a lower index finishes its GET, so an
        // earlier failure still reaches its slot.
        stop = true;
        return;
      }
      bodies[i] = std::move(st.text);
    }
  };
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kStatementFetchers; ++w) workers.emplace_back(worker);
  for (std::thread& t : workers) t.join();
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (failed[i]) return Fail(*failed[i]);
    in->Statements[hashes[i]] = std::move(bodies[i]);
  }
  if (unparsed) return Fail(*unparsed);
  return Ok();
}

// One of the mirror's list files as JSON texts. Unlike an entry file, whose absence ends the log,
// a list file that is absent is an error; an empty list has to be there as a file.
Result<std::vector<std::string>> mirrorList(const std::filesystem::path& dir,
                                            std::string_view name) {
  Result<std::string> data = ReadFile((dir / name).string());
  if (!data)
    return Fail(Error::Wrapped(
        fmt::format("mirror: {} (a mirror written before NAT64-2 has none: mirror it again)",
                    data.error().text()),
        data.error()));
  std::vector<json::RawJson> list;
  if (Status st = json::Unmarshal(*data, &list); !st)
    return Fail(Error::Prefix(fmt::format("mirror {}", name), st.error()));
  return texts(list);
}

// The fold of in, held against the pin file at pinPath (when given), which
// is rewritten with the new head.
Result<registry::State> foldPinned(registry::Input in, const std::string& pinPath) {
  std::optional<pinFile> pinned;
  if (!pinPath.empty()) {
    Result<std::string> data = ReadFile(pinPath);
    // A pin file that doesn't exist yet is the first run: nothing is pinned, and the file is
    // created at the end. Other read errors stop here, or the run would go on unpinned.
    if (!data && !IsNotExist(data.error()))
      return Fail(Error::Prefix(fmt::format("pin file {}", pinPath), data.error()));
    if (data) {
      pinFile p;
      Status st = json::UnmarshalStrict(*data, &p);
      if (st && p.hash.empty()) st = Fail("no pinned \"hash\"");
      if (!st) return Fail(Error::Prefix(fmt::format("pin file {}", pinPath), st.error()));
      in.RootPin = p.roots;
      in.Pin = registry::Checkpoint{.gseq = p.gseq, .hash = p.hash};
      pinned = std::move(p);
    }
  }
  // Fold gets the pinned head and roots through in, so it can hold the pin against the whole log;
  // Observe below is given only the final head.
  registry::State st = KORVEL_TRY(registry::Fold(in));
  registry::Pin pin;
  if (pinned) {
    MutexLock lock(pin.mu);
    // Has to be set before Observe, which otherwise has no earlier checkpoint to compare the head
    // with.
    pin.cp = registry::Checkpoint{.gseq = pinned->gseq, .hash = pinned->hash};
  }
  KORVEL_TRY(pin.Observe(st.head.gseq, st.head.hash));
  if (!pinPath.empty()) {
    pinFile next{.gseq = st.head.gseq, .hash = st.head.hash, .roots = st.roots};
    // The fold passed, but a pin that can't move forward would let the next
    // run accept a head behind this one: fail rather than pass quietly.
    if (Status w = WriteFileDurable(pinPath, json::Marshal(next) + "\n", 0600); !w)
      return Fail(Error::Prefix(fmt::format("pin file {}", pinPath), w.error()));
  }
  return st;
}

// The errors that mean the registry contradicts what was pinned, which report turns into exit code
// 5 rather than 1.
bool fatalForPin(const Error& e) {
  return Is(e, registry::kErrFork) || Is(e, registry::kErrBelowPin) ||
         Is(e, protocol::kErrRootChainPinned);
}

int report(std::FILE* out, const Error& e) {
  emitJSON(out, registryError{.error = e.text()});
  return fatalForPin(e) ? 5 : 1;
}

std::string handleOf(const registry::State& st, const std::string& org) {
  const registry::OrgState* o = st.Org(org);
  return o ? o->handle : "";
}

// Writes the files one by one and stops at the first that fails, so a failed run can leave the
// earlier ones in the folder.
Status writeMirror(const registry::State& st, const registry::Input& in, const std::string& dir) {
  std::vector<registry::mirror::MirrorFile> files =
      KORVEL_TRY(registry::mirror::MirrorFiles(st, 0, in));
  registry::mirror::DirSink sink(dir);
  Context ctx = Context::Background();
  for (const registry::mirror::MirrorFile& f : files)
    KORVEL_TRY(sink.Put(ctx, f.Path, AsBytes(f.Body), f.Immutable));
  return Ok();
}

}  // namespace

Status readMirror(const std::string& dir, registry::Input* in) {
  std::filesystem::path root(dir);
  in->Delegations = KORVEL_TRY(mirrorList(root, registry::mirror::kDelegationsPath));
  in->Rollovers = KORVEL_TRY(mirrorList(root, registry::mirror::kRolloversPath));
  // Entry files are numbered from 0 without gaps, and the first number without a file ends the
  // log: with 0, 1 and 3 present, only 0 and 1 are read.
  for (int64_t g = 0;; ++g) {
    Result<std::string> e = ReadFile((root / registry::mirror::MirrorEntryPath(g)).string());
    if (!e && IsNotExist(e.error())) break;
    if (!e) return Fail(e.error());
    in->Entries.push_back(std::move(*e));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(root / "statements", ec);
  if (ec) return Fail(SysFail("open", (root / "statements").string(), ec.value()));
  // When increment fails, it sets ec and turns the iterator into the end one, so the loop just
  // ends; the check after it tells that from a full listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string body = KORVEL_TRY(ReadFile(it->path().string()));
    // The file name less its five characters of ".json" is the statement hash, the same key
    // fetchInput uses.
    in->Statements[name.substr(0, name.size() - 5)] = std::move(body);
  }
  if (ec) return Fail(SysFail("read", (root / "statements").string(), ec.value()));
  return Ok();
}

ReserveReport checkReserve(const registry::State& st, const IPPrefix& region) {
  ReserveReport r{.Region = region.String(), .Head = st.head, .Problems = st.problems};
  std::vector<std::pair<IPPrefix, std::string>> allocated;
  for (const auto& [text, org] : st.allocated)
    if (Result<IPPrefix> p = IPPrefix::Parse(text); p) allocated.emplace_back(*p, org);
  // Orders the report by prefix instead of by the text of the map's keys.
  std::sort(allocated.begin(), allocated.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [p, org] : allocated)
    if (p.Overlaps(region))
      r.AllocatedInside.push_back({.prefix = p.String(), .org = org, .handle = handleOf(st, org)});
  for (const registry::ParentBlock& pb : st.parent_blocks)
    for (const IPPrefix& res : pb.reserved) {
      // region is canonical, so it can be compared directly with the masked prefix. An exact match
      // is reported but isn't an obstacle; any other overlap is.
      if (res.Masked() == region)
        r.AlreadyReserved = true;
      else if (res.Overlaps(region))
        r.ReservedOverlaps.push_back(res.String());
    }
  for (const auto& [id, org] : st.orgs)
    for (const registry::CAState& ca : org.ActiveCAs()) {
      ReserveCA c{.org = id, .handle = org.handle, .ca_sha = ca.ca_sha};
      Result<dadaze::cert::FromPEM> cert = dadaze::cert::ParsePEM(ca.pem);
      if (!cert) {
        // A certificate that can't be read counts as refusing, with the reason beside it.
        c.error = cert.error().text();
        c.refuses_nat = true;
      } else {
        bool covered = false;
        for (const IPPrefix& n : cert->cert.UnsafeNetworks()) {
          c.unsafe_networks.push_back(n.String());
          // Covering takes one network at least as wide as the region that also holds its address.
          // For a /44 region, the same /44 covers it (44 <= 44), while a /64 inside it doesn't (64
          // > 44).
          covered = covered || (n.Bits() <= region.Bits() && n.Masked().Contains(region.Addr()));
        }
        // A CA that lists no unsafe networks sets no limit, so it doesn't refuse.
        c.refuses_nat = !c.unsafe_networks.empty() && !covered;
      }
      r.CAReport.push_back(std::move(c));
    }
  // CAs that refuse and problems of the fold are only reported; they don't make the reservation
  // fail.
  r.OK = r.AllocatedInside.empty() && r.ReservedOverlaps.empty();
  return r;
}

int runRegistry(const Words& words, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    std::fputs(std::string(kUsage).c_str(), err);
    return 1;
  }
  const std::string verb = words[0];
  std::string handle;
  size_t from = 1;
  // The handle counts only right after "show". The flag parser then starts behind it, at word 2
  // instead of 1.
  if (verb == "show" && words.size() > 1 && !words[1].starts_with("-")) {
    handle = words[1];
    from = 2;
  }
  auto fs = newFlagSet("korvel registry " + verb, err);
  std::string url(kDefaultRegistryURL), root = env("KORVEL_ROOT_PUB"), pin, outDir, mirror,
                                        prefix(kNATRegion);
  fs->String("url", &url, "registry base URL");
  fs->String("root", &root, "the Korvel root public key (base64url)");
  fs->String("pin", &pin, "checkpoint pin file (read and updated)");
  fs->String("out", &outDir, "mirror directory");
  fs->String("mirror", &mirror,
             "read a local mirror directory (korvel registry mirror's layout) instead of --url");
  fs->String("prefix", &prefix, "check-reserve: the prefix to reserve");
  if (!fs->Parse(Words(words.begin() + static_cast<std::ptrdiff_t>(from), words.end()))) return 1;

  std::optional<Bytes> key = B64UrlDecode(root);
  // Checked before anything is read, so a bad key costs no request and leaves the pin file alone.
  if (!key || key->size() != 32)
    return report(out, NewError("--root must be the base64url Ed25519 root key"));
  registry::Input in{.Root = {.Alg = "ed25519", .Raw = *key}};
  Status read =
      mirror.empty() ? fetchInput(Context::Background(), url, &in) : readMirror(mirror, &in);
  if (!read) return report(out, read.error());
  // From here on the pin file has moved to the new head, even if the verb then fails, as with an
  // unknown org or verb.
  Result<registry::State> folded = foldPinned(in, pin);
  if (!folded) return report(out, folded.error());
  const registry::State& st = *folded;

  if (verb == "show") {
    auto id = st.handles.find(handle);
    const registry::OrgState* org = id == st.handles.end() ? nullptr : st.Org(id->second);
    if (!org) {
      emitJSON(out, registryError{.error = "no such org"});
      return 4;
    }
    emitJSON(out, showAnswer{.head = st.head, .org = *org});
    return 0;
  }
  if (verb == "verify") {
    verifyAnswer a{.head = st.head, .orgs = static_cast<int64_t>(st.orgs.size())};
    // Problems show in the answer only; the exit code stays 0.
    if (!st.problems.empty()) a.problems = st.problems;
    emitJSON(out, a);
    return 0;
  }
  if (verb == "mirror") {
    if (outDir.empty()) return report(out, NewError("--out is required"));
    if (Status w = writeMirror(st, in, outDir); !w) return report(out, w.error());
    emitJSON(out,
             mirrorAnswer{.entries = static_cast<int64_t>(in.Entries.size()), .head = st.head});
    return 0;
  }
  if (verb == "check-reserve") {
    Result<IPPrefix> region = IPPrefix::Parse(prefix);
    // Canonical means no bits set past the length: fd14:4fbb:fff0::1/44 is refused. checkReserve
    // relies on it when it compares prefixes.
    if (!region || !region->Addr().Is6() || !region->IsCanonical())
      return report(out, NewError("--prefix must be a canonical IPv6 prefix"));
    ReserveReport r = checkReserve(st, *region);
    emitJSON(out, r);
    return r.OK ? 0 : 5;
  }
  return report(out, NewError(fmt::format("unknown verb {}", Quote(verb))));
}

}  // namespace korvel::cli
