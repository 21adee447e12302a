/*
 * Takes the signer's command line from its first word to an exit code. The ceremony verbs leave
 * early for RunSignerCeremony, and escrow-check uses only the configured store; the remaining
 * verbs build and start a service first, with init creating the KEK before that when it has to.
 * The run verb then blocks in Serve, where two listener threads share a mutex, a condition
 * variable and the first failure with the waiting caller. The administrative verbs print one JSON
 * object and return.
 */
#include "cmd/signer/signer.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/gotext.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/mutex.h"
#include "signer/ceremony/restore.h"
#include "signer/config.h"
#include "signer/custody/errors.h"
#include "signer/escrow/escrow_check.h"
#include "signer/instance_keys.h"
#include "signer/tables/tables.h"

namespace korvel::cmd {
namespace {

using Object = std::map<std::string, json::RawJson>;

template <class T>
json::RawJson Raw(const T& v) {
  return json::RawJson{json::Marshal(v)};
}

// One object per run: two-space indent, keys in lexical order.
void PrintObject(std::FILE* out, const Object& obj) {
  std::string text = json::Indent(json::Marshal(obj), "  ") + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
}

int ExitCode(const Error& e) { return Is(e, signer::kErrCustodyFloor) ? 2 : 1; }

int Failed(std::FILE* out, const Error& e) {
  PrintObject(out, {{"ok", Raw(false)}, {"error", Raw(e.text())}});
  return ExitCode(e);
}

std::string HostName() {
  // The buffer is zeroed and the call is told of one byte less, so the last byte stays zero and
  // the name is terminated even if it was cut to 255 bytes.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Runs each listener on its own thread while the caller sleeps until the context is cancelled or a
// listener ends. Then it closes both, joins both and returns 0 for a cancel or 1 for a listener
// that ended by itself.
int Serve(signer::Service& svc, const signer::FileConfig& cfg, const Context& ctx, std::FILE* out,
          std::FILE* err) {
  auto listeners = cfg.Listen();
  if (!listeners) return Failed(out, listeners.error());
  // These are references into listeners, and the threads use them too, so listeners has to outlive
  // both joins.
  auto& [control, oper] = *listeners;
  auto att = svc.Attestation();
  std::string line =
      fmt::format("korvel signer: attested ({}); serving control on {}, operator on {}\n",
                  att ? att->backend : "", control.Addr(), oper.Addr());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);

  // A serving task that ends on its own leaves a process that serves
  // nothing: it is logged and the process exits 1.
  Mutex mu;
  CondVar cv;
  std::optional<Error> failed;  // guarded by mu (a local: the analysis takes no GUARDED_BY here)
  auto serve = [&](signer::Listener& l, signer::OpTable table, const char* what) {
    Status st = signer::Serve(l, std::move(table));
    MutexLock lock(mu);
    // Only the first cause is kept: closing the listeners makes the other task end as well, and
    // that must not replace it. An end after a cancel is the normal shutdown and records nothing.
    if (!failed && !ctx.Done())
      failed = st ? NewError(fmt::format("signer: the {} listener stopped", what))
                  : Error::Prefix(fmt::format("signer: the {} listener", what), st.error());
    cv.NotifyAll();
  };
  // std::thread copies its arguments, so the listener goes in through std::ref; the Close below
  // must act on the same object that the thread serves.
  std::thread op_task(serve, std::ref(oper), signer::OperatorOps(svc), "operator");
  std::thread ctl_task(serve, std::ref(control), signer::ControlOps(svc), "control");
  // The callback takes mu before it notifies. Without the lock a cancel could fall between the
  // loop's test and its sleep, and the wake-up would be lost. A cancel that came before this line
  // is caught by the loop's first test.
  uint64_t sub = ctx.OnCancel([&] {
    MutexLock lock(mu);
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    while (!(failed.has_value() || ctx.Done())) cv.Wait(mu);
  }
  // The callback refers to mu and cv, which are locals, so it has to be removed before they go out
  // of scope.
  ctx.Unsubscribe(sub);
  // Both listeners are closed before the first join; a join on a listener that is still serving
  // would not return.
  control.Close();
  oper.Close();
  ctl_task.join();
  op_task.join();
  // Both tasks have been joined, so failed can be read here without the lock. A cancelled context
  // wins over a recorded failure and gives 0.
  if (failed && !ctx.Done()) {
    std::string msg = "korvel signer: " + failed->text() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), err);
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::vector<Bytes>> readRestoreBundles(const std::string& path) {
  if (path.empty()) return std::vector<Bytes>{};
  auto text = ReadFile(path);
  if (!text) {
    if (IsNotExist(text.error())) return std::vector<Bytes>{};
    return Fail(text.error());
  }
  // The optional lets a JSON null decode to no list and so to no bundles, while an object or an
  // array of numbers stays an error.
  std::optional<std::vector<std::string>> list;
  Status st = json::Unmarshal(*text, &list);
  if (!st)
    return Fail(Error::Wrapped(
        fmt::format("--restore-bundles {}: want a JSON array of import-bundle texts: {}", path,
                    st.error().text()),
        st.error()));
  std::vector<Bytes> out;
  if (list)
    for (const std::string& s : *list) out.push_back(ToBytes(s));
  return out;
}

int RunSigner(const std::vector<std::string>& words_in, std::FILE* out, std::FILE* err) {
  std::vector<std::string> words = words_in;
  std::string verb = "run";
  // The verb is the first word unless that word starts with a dash. For `--config c attest` the
  // verb therefore stays run, and attest is left as a positional word.
  if (!words.empty() && !words[0].empty() && words[0][0] != '-') {
    verb = words[0];
    words.erase(words.begin());
  }
  // This comes before the flag set below because the ceremony verbs define their own flags and
  // would reject --restore.
  if (verb == "allocator" || verb == "reseal" || verb == "import-key" || verb == "rewrap")
    return RunSignerCeremony(verb, words, out, err);

  FlagSet fs("korvel signer " + verb);
  fs.SetOutput([err](std::string_view t) { std::fwrite(t.data(), 1, t.size(), err); });
  std::string config_path, bundles_path;
  bool restore = false;
  fs.String("config", &config_path, "signer config file");
  fs.Bool("restore", &restore, "init: restore the instance keys from escrow into this new signer");
  fs.String("restore-bundles", &bundles_path,
            "init --restore: a JSON array of import-bundle texts (from `keys unescrow`); absent or "
            "[] = print the request");
  // A flag error and -h both end here with 1 and no JSON object; the text has gone to err.
  if (!ParseInterspersed(fs, words)) return 1;

  InterruptWatch interrupt;
  const Context& ctx = interrupt.ctx();

  if (config_path.empty()) return Failed(out, NewError("--config is required"));
  auto cfg = signer::LoadConfig(config_path);
  if (!cfg) return Failed(out, cfg.error());

  // This is handled before any KEK or service is touched, so the store can be checked on a host
  // where init has not run.
  if (verb == "escrow-check") {
    auto store = cfg->EscrowStore();
    if (!store) return Failed(out, store.error());
    signer::EscrowCheckOutcome checked = signer::EscrowCheck(
        ctx, store->get(), HostName(),
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    // A check that got far enough to leave a record is shown even when it failed; with no record
    // the member is null.
    json::RawJson check_json = checked.check ? Raw(*checked.check) : json::RawJson{"null"};
    if (!checked.status) {
      PrintObject(out, {{"ok", Raw(false)},
                        {"error", Raw(checked.status.error().text())},
                        {"check", check_json}});
      return 1;
    }
    PrintObject(out, {{"ok", Raw(true)}, {"check", check_json}});
    return 0;
  }
  // escrow-check has already returned, so the flag is ignored there and refused for every other
  // verb but init.
  if (restore && verb != "init")
    return Failed(out, NewError("--restore is for `korvel signer init`"));
  // A plain init calls InitKEK even when a KEK exists, and so fails the second time. With
  // --restore an existing KEK is kept, because a restore takes more than one run and the later
  // ones need the KEK made by the first.
  if (verb == "init" && !(restore && cfg->KEKExists())) {
    if (Status st = cfg->InitKEK(); !st) return Failed(out, st.error());
  }
  auto svc = cfg->Build(ctx);
  if (!svc) return Failed(out, svc.error());
  if (Status st = (*svc)->Start(ctx); !st) return Failed(out, st.error());
  signer::Service& s = **svc;
  json::RawJson attestation = Raw(s.Attestation());

  if (verb == "run") return Serve(s, *cfg, ctx, out, err);
  if (verb == "attest" || verb == "status") {
    PrintObject(out,
                {{"ok", Raw(true)}, {"attestation", attestation}, {"devsigner_built", Raw(false)}});
    return 0;
  }
  if (verb == "init" && !restore) {
    auto keys = signer::InitInstanceKeys(s, ctx);
    if (!keys) return Failed(out, keys.error());
    PrintObject(out, {{"ok", Raw(true)}, {"attestation", attestation}, {"keys", Raw(*keys)}});
    return 0;
  }
  if (verb == "init") {
    auto bundles = readRestoreBundles(bundles_path);
    if (!bundles) return Failed(out, bundles.error());
    if (!bundles->empty()) {
      std::vector<std::string> texts;
      for (const Bytes& b : *bundles) texts.emplace_back(b.begin(), b.end());
      // The restore runs before InitInstanceKeys, so the call after it finds the restored keys and
      // makes only those still absent. The other order would create new keys in their place.
      auto restored = signer::RestoreInstanceKeys(s, ctx, texts);
      if (!restored) return Failed(out, restored.error());
      auto keys = signer::InitInstanceKeys(s, ctx);
      if (!keys) return Failed(out, keys.error());
      PrintObject(out, {{"ok", Raw(true)},
                        {"attestation", attestation},
                        {"keys", Raw(*keys)},
                        {"restored", Raw(*restored)}});
      return 0;
    }
    // With no bundles the run prints the request and exits 3. The request goes to err as one
    // compact line for copying and to out as a member of the object, where ok is false because the
    // restore is not done.
    auto req = signer::RestoreRequest(s, ctx);
    if (!req) return Failed(out, req.error());
    std::string line = "korvel-import-request: " + json::Marshal(*req) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    PrintObject(out, {{"ok", Raw(false)},
                      {"restore", Raw(std::string("pending"))},
                      {"transport_code", Raw(signer::TransportCode(req->transport_pub))},
                      {"request", Raw(*req)},
                      {"error", Raw(signer::kErrRestorePending.text())}});
    return 3;
  }
  // Verbs are matched only after the service has started, so on a host that fails the custody
  // floor an unknown verb gets that refusal and not this message.
  return Failed(out,
                NewError(fmt::format(
                    "unknown verb {} (run, init, attest, status, escrow-check, approve, pending)",
                    Quote(verb))));
}

}  // namespace korvel::cmd
