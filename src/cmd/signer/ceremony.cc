// `korvel signer reseal|import-key|rewrap|allocator show`: the signer host's
// side of the offline ceremonies. Requests go to PUBLIC-IN, bundles come
// back from PUBLIC-OUT; one JSON object per run.
#include <fmt/format.h>

#include <map>

#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/gotext.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "cmd/signer/signer.h"
#include "signer/ceremony/files.h"
#include "signer/ceremony/import.h"
#include "signer/ceremony/reescrow.h"
#include "signer/config.h"
#include "signer/custody/errors.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/reseal.h"
#include "signer/trust/public_keys.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::KeyResp);
KORVEL_JSON_LOCAL(korvel::signer::ResealBundle);
KORVEL_JSON_LOCAL(korvel::signer::ResealRequest);
KORVEL_JSON_LOCAL(std::map<std::string, korvel::json::RawJson>);
KORVEL_JSON_LOCAL(std::optional<korvel::signer::BackendAttestation>);
KORVEL_JSON_LOCAL(std::vector<korvel::signer::ReescrowResult>);

namespace korvel::cmd {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using Object = std::map<std::string, json::RawJson>;

// Each value becomes JSON text before it enters an Object, so one map can hold bools, strings and
// whole records side by side.
template <class T>
json::RawJson raw(const T& v) {
  return json::RawJson{json::Marshal(v)};
}

// The flush after each write hands the text over at once, so a message on err is out before the
// next step starts.
void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Members in alphabetical order (the map's), two-space indent.
void printObject(std::FILE* out, const Object& obj) {
  put(out, json::Indent(json::Marshal(obj), "  ") + "\n");
}

// The members are listed in alphabetical order, error before ok, so a failure prints in the same
// shape as the maps that printObject writes.
struct FailAnswer {
  std::string error;
  bool ok = false;
};
BOOST_DESCRIBE_STRUCT(FailAnswer, (), (error, ok))

int failed(std::FILE* out, const Error& e) {
  put(out, json::Indent(json::Marshal(FailAnswer{e.text(), false}), "  ") + "\n");
  // The answer goes to the same stream as a success, so a caller tells them apart by ok or by the
  // exit code: 2 for an error that is kErrCustodyFloor, 1 for the rest.
  return Is(e, signer::kErrCustodyFloor) ? 2 : 1;
}

// The first three members keep their defaults and mark what kind of record this is; the allocator
// branch fills in only ref, kid and pub.
struct AllocatorExport {
  int64_t v = 1;
  std::string type = "korvel-allocator-pub";
  std::string class_ = "registry-allocator";
  std::string ref, kid, pub;
};
BOOST_DESCRIBE_STRUCT(AllocatorExport, (), (v, type, class_, ref, kid, pub))

std::string indented(std::string_view compact) { return json::Indent(compact, "  ") + "\n"; }

// Joins the two steps a usable service needs, build and then start. If the start fails, the built
// service is destroyed on return; on success the caller owns it.
Result<std::unique_ptr<signer::Service>> startService(const signer::FileConfig& cfg,
                                                      const Context& ctx) {
  auto svc = cfg.Build(ctx);
  if (!svc) return Fail(svc.error());
  if (Status st = (*svc)->Start(ctx); !st) return Fail(st.error());
  return std::move(*svc);
}

// The caller names the bundle type it expects and the parser gets it along with the text. A read
// or parse failure returns before the caller installs or imports a thing.
template <class T>
Status readBundle(const std::string& path, std::string_view type, T* into) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return signer::ParseCeremonyFile(*text, type, into);
}

// Writes a request for PUBLIC-IN and says its transport code on err; the
// code.
template <class T>
Result<std::string> writeRequest(const std::string& path, const T& req, std::string_view what,
                                 std::FILE* err) {
  // The file is written first, so a transport code is announced only for a request that is on
  // disk.
  if (Status st = WriteFileDurable(path, indented(json::Marshal(req))); !st)
    return Fail(st.error());
  std::string code = signer::TransportCode(req.transport_pub);
  // This line goes to err because out must carry nothing but the run's one JSON object.
  put(err, fmt::format("korvel signer: {} request written; its transport code is {} (write it on "
                       "the log sheet)\n",
                       what, code));
  return code;
}

}  // namespace

// All four verbs share one flag set, then each has its own branch that prints its object and
// returns. A flag that the chosen verb doesn't read still parses and has no effect, such as --org
// with reseal.
int RunSignerCeremony(const std::string& verb, const std::vector<std::string>& words,
                      std::FILE* out, std::FILE* err) {
  FlagSet fs("korvel signer " + verb);
  fs.SetOutput([err](std::string_view t) { put(err, t); });
  std::string config_path, out_path, request_out, bundle;
  std::vector<std::string> orgs;
  fs.String("config", &config_path, "signer config file");
  fs.String("out", &out_path, "allocator show: also write the export to this file");
  fs.String("request-out", &request_out, "write a request (for PUBLIC-IN) to this file");
  fs.String("bundle", &bundle, "install this bundle (from PUBLIC-OUT)");
  fs.StringList(
      "org", &orgs,
      "rewrap: an org whose keys to re-escrow (repeatable; `korvel org list` names them)");
  auto args = ParseInterspersed(fs, words);
  // A flag error prints no JSON object: the flag set has already reported it through its output
  // function, which writes to err.
  if (!args) return 1;

  // ctx is a reference into interrupt, so interrupt has to live until the function returns.
  InterruptWatch interrupt;
  const Context& ctx = interrupt.ctx();
  if (config_path.empty()) return failed(out, NewError("--config is required"));
  auto cfg = signer::LoadConfig(config_path);
  if (!cfg) return failed(out, cfg.error());

  if (verb == "reseal") {
    // The pair holds the KEK and the recovery public key. k points into it, so kek has to stay in
    // scope for the whole branch.
    auto kek = cfg->KEK();
    if (!kek) return failed(out, kek.error());
    signer::TPMKEK& k = *kek->first;
    // Exactly one of the two flags selects a half of the ceremony; with both or neither, control
    // falls through to the error at the end of the branch. This half uses the KEK alone and starts
    // no service.
    if (!request_out.empty() && bundle.empty()) {
      auto req = k.ResealRequest();
      if (!req) return failed(out, req.error());
      auto code = writeRequest(request_out, *req, "re-seal", err);
      if (!code) return failed(out, code.error());
      printObject(out, {{"ok", raw(true)},
                        {"request", raw(request_out)},
                        {"transport_code", raw(*code)},
                        {"recovery_kid", raw(protocol::Kid("x25519", req->recovery_pub))}});
      return 0;
    }
    if (!bundle.empty() && request_out.empty()) {
      signer::ResealBundle b;
      if (Status st = readBundle(bundle, signer::kResealBundleType, &b); !st)
        return failed(out, st.error());
      // The install comes before the start, so the attestation printed below is that of a service
      // started after the new seal was put in place. If the start fails, the answer is a failure
      // although InstallReseal has already succeeded.
      if (Status st = k.InstallReseal(b); !st) return failed(out, st.error());
      auto svc = startService(*cfg, ctx);
      if (!svc) return failed(out, svc.error());
      printObject(out, {{"ok", raw(true)}, {"attestation", raw((*svc)->Attestation())}});
      return 0;
    }
    return failed(out, NewError("one of --request-out or --bundle"));
  }

  if (verb == "import-key") {
    // The service first: a signer that can't start imports nothing,
    // whatever was asked.
    auto svc = startService(*cfg, ctx);
    if (!svc) return failed(out, svc.error());
    signer::Service& s = **svc;
    if (!request_out.empty() && bundle.empty()) {
      auto req = signer::ImportRequest(s, ctx);
      if (!req) return failed(out, req.error());
      auto code = writeRequest(request_out, *req, "import", err);
      if (!code) return failed(out, code.error());
      printObject(
          out, {{"ok", raw(true)}, {"request", raw(request_out)}, {"transport_code", raw(*code)}});
      return 0;
    }
    if (!bundle.empty() && request_out.empty()) {
      // signer::ImportBundle names both a type and a function. Without the struct keyword the name
      // would find the function, which is the one called a few lines below.
      struct signer::ImportBundle b;
      if (Status st = readBundle(bundle, signer::kImportBundleType, &b); !st)
        return failed(out, st.error());
      auto imported = signer::ImportBundle(s, ctx, b);
      if (!imported) return failed(out, imported.error());
      printObject(out, {{"ok", raw(true)},
                        {"imported", raw(*imported)},
                        {"class", raw(b.class_)},
                        {"org", raw(b.org.Text())}});
      return 0;
    }
    return failed(out, NewError("one of --request-out or --bundle"));
  }

  if (verb == "rewrap") {
    auto kek = cfg->KEK();
    if (!kek) return failed(out, kek.error());
    // The KEK is rewrapped before the service starts, and the keys are re-escrowed through that
    // started service. A failure in either later step is reported as a failure although the rewrap
    // has already returned success.
    auto rewrapped = kek->first->Rewrap(kek->second);
    if (!rewrapped) return failed(out, rewrapped.error());
    auto svc = startService(*cfg, ctx);
    if (!svc) return failed(out, svc.error());
    std::vector<signer::ReescrowResult> results;
    if (Status st = signer::Reescrow(**svc, ctx, orgs, &results); !st)
      return failed(out, st.error());
    printObject(out, {{"ok", raw(true)},
                      {"kek_rewrapped", raw(*rewrapped)},
                      {"recovery_kid", raw(protocol::Kid("x25519", kek->second))},
                      {"escrow", raw(results)}});
    return 0;
  }

  // This is the one verb here that reads its positional words: there must be exactly one, and it
  // must be show.
  if (verb == "allocator") {
    if (args->size() != 1 || (*args)[0] != "show")
      return failed(out,
                    NewError("usage: korvel signer allocator show --config <c> [--out <file>]"));
    auto svc = startService(*cfg, ctx);
    if (!svc) return failed(out, svc.error());
    auto keys = signer::PublicKeys(**svc, ctx, signer::PublicKeysReq{});
    if (!keys) return failed(out, keys.error());
    // PublicKeys can succeed on a signer without an allocator key; that case is an error here and
    // not an empty export.
    if (!keys->allocator)
      return failed(out, NewError("this signer has no allocator key (Korvel's instance only; "
                                  "`korvel signer init` makes it)"));
    AllocatorExport rec;
    rec.ref = keys->allocator->ref;
    rec.kid = keys->allocator->kid;
    rec.pub = B64UrlEncode(keys->allocator->pub);
    // The record is rendered once, so the file and the standard output get the same bytes.
    std::string text = indented(json::Marshal(rec));
    // The file comes before the print: if the write fails, out holds only the failure object and
    // not an export followed by a failure.
    if (!out_path.empty())
      if (Status st = WriteFileDurable(out_path, text); !st) return failed(out, st.error());
    put(out, text);
    return 0;
  }
  // RunSigner passes on only the four verbs handled above, so this answers other callers. It comes
  // after the config is loaded, so a missing --config is reported first.
  return failed(out, NewError(fmt::format("unknown verb {}", Quote(verb))));
}

}  // namespace korvel::cmd
