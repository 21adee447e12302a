/*
 * Runs a document of operator requests against the admin socket and keeps a record of what was
 * handled. runOpChannel reads the files and supplies the call and save functions; opChannel does
 * the work on plain strings and a fixed clock, so it can run without a socket. Each request
 * addressed to control is checked, marked as done, saved as in flight, sent and saved again with
 * its outcome. The order matters: a run that stops between the saves leaves an entry that makes
 * later runs skip the request.
 */
#include "cli/opchannel.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/gotext.h"
#include "cli/cli.h"
#include "cli/opchannel_ops.h"

namespace korvel::cli {
namespace opchannel {

constexpr std::string_view kInFlight =
    "in flight: the run stopped before the result was saved (the socket's idempotency key makes "
    "a retry safe)";

// Accepts "opr_" and 8 to 40 lowercase letters or digits, so 12 to 44 characters in total. The id
// later becomes part of the socket's idempotency key.
bool validID(std::string_view id) {
  if (!id.starts_with("opr_")) return false;
  std::string_view rest = id.substr(4);
  if (rest.size() < 8 || rest.size() > 40) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); });
}

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string unknownOp(const OpTable& table) {
  std::string names;
  for (const auto& [name, spec] : table) names += (names.empty() ? "" : ", ") + name;
  return "unknown op (allowed: " + names + ")";
}

}  // namespace opchannel

std::string encodeResults(const opResults& r) { return json::Marshal(r); }

OpRun opChannel(std::string_view requests, std::string_view previous, const OpCall& call,
                const OpSave& save, Time now, const OpTable& table,
                const std::vector<std::string>& once_per_run) {
  using namespace opchannel;
  OpRun run;
  opResults& rec = run.results;
  // An unreadable previous record is dropped whole, and its ids then count as new.
  if (!previous.empty()) {
    opResults prev;
    if (json::Unmarshal(previous, &prev)) {
      rec.results = std::move(prev.results);
      rec.done = std::move(prev.done);
    }
  }
  rec.v = 1;
  // An id with a kept result must count as done even if its own entry was pruned. A not_after
  // accepted at res.at lies at most about kOpMaxAhead later, so that bound stands in: a result of
  // 12:00:00 gives 14:05:00.
  for (const auto& [id, res] : rec.results)
    if (!rec.done.contains(id)) rec.done[id] = res.at + kOpMaxAhead;

  opRequests reqs;
  std::string_view body = trimmed(requests);
  if (!body.empty()) {
    if (!json::UnmarshalStrict(body, &reqs) || reqs.v != 1) {
      run.log.push_back("requests unreadable (want {\"v\":1,\"requests\":[...]}): ignored");
      // Decoding may have succeeded with a different v, so the requests are cleared here; the run
      // goes on and still prunes the record.
      reqs.requests.clear();
    }
  }

  const Time at = std::chrono::floor<std::chrono::seconds>(now);
  const std::set<std::string, std::less<>> once(once_per_run.begin(), once_per_run.end());
  std::set<std::string, std::less<>> seen, ran_once;
  auto saveNow = [&] {
    if (save) (void)save(encodeResults(rec));
  };
  for (const opRequest& q : reqs.requests) {
    if (q.to != "control") continue;
    if (!validID(q.id)) {
      run.log.push_back("refused: a request with a bad id");
      continue;
    }
    // Checked before the done lookup, so a repeated id is logged even if an earlier run handled
    // it. The first occurrence counts.
    if (!seen.insert(q.id).second) {
      run.log.push_back(fmt::format("{} refused: a duplicate id in this document", q.id));
      continue;
    }
    if (rec.done.contains(q.id)) continue;
    opResult res{.op = q.op, .at = at};
    // Set ahead of the checks below: a refused request is handled too, and trying again takes a
    // new id.
    rec.done[q.id] = q.not_after;
    auto spec = table.find(q.op);
    if (spec == table.end()) {
      res.error = unknownOp(table);
    } else if (!(now < q.not_after)) {
      res.error = "expired";
    } else if (q.not_after - now > kOpMaxAhead) {
      res.error =
          fmt::format("not_after is more than {} ahead", FormatDuration(std::chrono::hours(2)));
    } else if (once.contains(q.op) && ran_once.contains(q.op)) {
      res.error = "one " + q.op + " per run: resubmit with a new id";
    } else {
      // The slot is taken when the operation is about to run. An expired request leaves it free;
      // one that runs and fails uses it up.
      if (once.contains(q.op)) ran_once.insert(q.op);
      res.error = std::string(kInFlight);
      rec.results[q.id] = res;
      // Must come before run: if the process dies during the call, this entry is what the next run
      // finds.
      saveNow();
      const std::string& id = q.id;
      // Holds references to call and the request's id, so it is valid just for this run call.
      // Verbs sent through it share the one id.
      AdminCall bound = [&call, &id](std::string_view noun, std::string_view verb,
                                     const OpMap& args) { return call(id, noun, verb, args); };
      Result<OpOutput> got = spec->second.run(q.id, q.args.text, bound);
      if (got) {
        res.error.clear();
        res.ok = true;
        res.result = std::move(got->result);
        res.secret = std::move(got->secret);
      } else {
        res.error = got.error().text();
      }
    }
    rec.results[q.id] = res;
    saveNow();
    run.log.push_back(res.ok ? fmt::format("{} {} -> ok", q.id, q.op)
                             : fmt::format("{} {} -> refused: {}", q.id, q.op, res.error));
  }

  // Forgetting an id is harmless by now: its not_after has passed, so the same request would be
  // refused as expired.
  std::erase_if(rec.done, [&](const auto& kv) { return now - kv.second > kOpDoneGrace; });
  for (auto& [id, res] : rec.results)
    if (now - res.at > kOpSecretLife) res.secret.clear();
  if (rec.results.size() > kOpResultsKept) {
    std::vector<std::pair<Time, std::string>> order;
    for (const auto& [id, res] : rec.results) order.emplace_back(res.at, id);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      // Newest first, and the smaller id first on equal times. Of 22 results with the same time,
      // the two with the highest ids go. Their done entries stay, so they don't run again.
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = kOpResultsKept; i < order.size(); ++i) rec.results.erase(order[i].second);
  }
  return run;
}

int runOpChannel(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel opchannel", err);
  std::string requests, results, socket = env("KORVEL_ADMIN_SOCKET"), out_path;
  fs->String("requests", &requests, "operator-requests (absent or empty = no requests)");
  fs->String("results", &results, "the previous operator-results (absent or empty = none)");
  fs->String("socket", &socket, "the instance operator's admin socket");
  fs->String("out", &out_path, "where to write the new results");
  if (!fs->ParseFlagsOnly(args)) return 1;
  if (socket.empty() || out_path.empty()) {
    std::fputs("usage: korvel opchannel --requests F --results F --socket S --out F\n", err);
    return 1;
  }
  auto readOrEmpty = [](const std::string& path) -> std::string {
    if (path.empty()) return "";
    return ReadFile(path).value_or("");
  };
  // Both files are read in full before anything is written, so --out may name the same file as
  // --results.
  std::string req_text = readOrEmpty(requests), prev_text = readOrEmpty(results);

  OpCall call = [&socket](const std::string& id, std::string_view noun, std::string_view verb,
                          const OpMap& a) {
    adminclient::Args wire;
    for (const auto& [name, value] : a) wire[name] = json::RawJson{json::Marshal(value)};
    return callAdmin(socket, noun, verb, wire, "opchannel:" + id, false, "");
  };
  std::optional<Error> failed;
  // The results hold one-time secrets: a fresh temporary restricted to the
  // owner before anything is written, never a reused ".tmp" that an earlier
  // run may have left readable.
  auto write = [&](const std::string& encoded) -> Status {
    Status st = WriteFileDurable(out_path, encoded, 0600);
    // Keeps the first failure for the exit code, as opChannel ignores what save returns.
    if (!st && !failed) failed = st.error();
    return st;
  };
  // The write after this stores the pruned record, and creates the file even if no request was
  // handled.
  OpRun run = opChannel(req_text, prev_text, call, write, Now(), opTable(), oncePerRunOps());
  (void)write(encodeResults(run.results));
  for (const std::string& line : run.log)
    std::fputs(("korvel-operator: " + line + "\n").c_str(), out);
  // A refused request doesn't change the exit code; it shows in the log and the results.
  if (failed) {
    std::fputs(("korvel opchannel: " + failed->text() + "\n").c_str(), err);
    return 1;
  }
  return 0;
}

}  // namespace korvel::cli
