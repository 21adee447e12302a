/*
 * Turns a file of commands into one batch of writes and reports a status per item as JSON. Control
 * runs through runBatch: readBatch cuts the input into lines, splitCommand cuts a line into words,
 * and batchItem checks those words against the verb table and types the arguments. Only when the
 * whole input has passed is the profile loaded and a client made. The items are then dry-run in
 * order, and CallBatch sends them for real if no dry run was refused. The outcomes list is filled
 * by the dry-run pass; after CallBatch its own results are reported instead.
 */
#include "cli/batch.h"

#include <fmt/format.h>

#include <fstream>
#include <iostream>

#include "base/gotext.h"
#include "cli/answer.h"
#include "cli/cli.h"
#include "cli/describe.h"
#include "cli/profile.h"
#include "cli/stepup_batches.h"
#include "cliprofile/carry.h"
#include "cliprofile/prover.h"

namespace korvel::cli {
namespace batch {

constexpr std::string_view kUsage =
    "usage: korvel batch run --file <file>|- [--profile p] [--json] [--dry-run]\n";
constexpr size_t kMaxLine = 64 * 1024;

// The next code point of s at *i (an invalid byte is U+FFFD), as UTF-8.
std::string nextRune(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  // The lead byte gives the length, and 0 marks a byte that can't start a sequence. For C3 A9, n
  // is 2 and cp starts as 3; the second byte adds 0x29, so cp becomes (3 << 6) | 0x29 = 0xE9.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of s fails here, before the loop could read past the view.
  bool ok = n > 0 && *i + n <= s.size();
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; ok && k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[*i + k]);
    if ((d & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (ok) {
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, under the 0x80 minimum for two bytes, so it is refused although its bit
    // pattern fits.
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
  }
  if (!ok) {
    // Only one byte is skipped, so the bytes after a bad lead are tried again on their own: FF
    // followed by x gives U+FFFD and then x. It also means that each call advances, which the loop
    // in splitCommand needs to end.
    ++*i;
    return "\xEF\xBF\xBD";
  }
  std::string out(s.substr(*i, n));
  *i += n;
  return out;
}

Response itemsAnswer(bool ok, std::string error, std::string code, std::string ticket,
                     bool with_ticket, bool dry_run,
                     const std::vector<adminclient::BatchResult>& items) {
  // Keys come out in the order they are written here: dry_run and ticket, when present, stand
  // before items.
  json::Writer w;
  w.BeginObject();
  if (dry_run) {
    w.Key("dry_run");
    w.Bool(true);
  }
  if (with_ticket) {
    w.Key("ticket");
    w.String(ticket);
  }
  w.Key("items");
  w.Raw(json::Marshal(items));
  w.EndObject();
  Response r;
  r.ok = ok;
  r.error = std::move(error);
  r.code = std::move(code);
  r.result = json::RawJson{w.Take()};
  return r;
}

}  // namespace batch

Result<Words> splitCommand(std::string_view line) {
  Words words;
  std::string cur;
  // Tells an empty quoted word from no word at all: --x "" yields two words, the second empty,
  // while a run of blanks yields none.
  bool begun = false;
  char quote = 0;
  for (size_t i = 0; i < line.size();) {
    std::string r = batch::nextRune(line, &i);
    if (quote) {
      if (r.size() == 1 && r[0] == quote) {
        quote = 0;
      } else {
        cur += r;
      }
      // Inside quotes blanks and the other kind of quote are plain text, so "it's" is one word
      // holding an apostrophe.
      continue;
    }
    if (r == " " || r == "\t") {
      if (begun) words.push_back(std::move(cur));
      // cur was possibly just moved from, which leaves its content unspecified; clear makes it
      // usable again.
      cur.clear();
      begun = false;
    } else if (r == "\"" || r == "'") {
      // A quote doesn't end the word before it, so a"b c"d is the single word ab cd.
      quote = r[0];
      begun = true;
    } else {
      cur += r;
      begun = true;
    }
  }
  if (quote) return Fail("an unclosed quote");
  if (begun) words.push_back(std::move(cur));
  return words;
}

Result<adminclient::BatchItem> batchItem(const Words& words) {
  if (words.size() < 2) return Fail("want <noun> <verb> [flags]");
  std::string noun = words[0], verb = words[1];
  const adminapi::Verb* v = lookupVerb(noun, verb);
  size_t flagsAt = 2;
  // The two-word verb wins; a third word is tried only if that lookup fails and it isn't a flag.
  // For org nat-prefix add, verb becomes "nat-prefix add" and the flags start at word 3.
  if (!v && words.size() >= 3 && !words[2].starts_with("-")) {
    if (const adminapi::Verb* three = lookupVerb(noun, verb + " " + words[2])) {
      v = three;
      verb += " " + words[2];
      flagsAt = 3;
    }
  }
  if (!v) return Fail(fmt::format("unknown command {} {}", Quote(noun), Quote(verb)));
  if (!v->write) return Fail(fmt::format("{} {} is a read: a batch is writes", noun, verb));
  FlagSet fs(noun + " " + verb);
  // Parse errors go back to the caller as text, so the flag set's own output is dropped.
  fs.SetOutput([](std::string_view) {});
  // The flag set is handed pointers into these maps. Map nodes don't move when others are
  // inserted, so the pointers hold until the values are read by verbArgs.
  std::map<std::string, std::string, std::less<>> strs;
  std::map<std::string, bool, std::less<>> bools;
  for (const adminclient::Arg& a : v->args)
    (a.type == "bool" ? (void)bools[a.name] : (void)strs[a.name]);
  for (const adminclient::Arg& a : v->args) {
    if (a.type == "bool") {
      fs.Bool(a.name, &bools[a.name], a.help);
    } else {
      fs.String(a.name, &strs[a.name], a.help);
    }
  }
  Words rest(words.begin() + static_cast<std::ptrdiff_t>(flagsAt), words.end());
  if (Status st = fs.Parse(rest); !st)
    return Fail(fmt::format("{} {}: {}", noun, verb, st.error().text()));
  if (!fs.Args().empty())
    return Fail(fmt::format("{} {}: unexpected {}", noun, verb, Quote(fs.Args()[0])));
  // Holds the flags that were really set, so an explicit empty value still counts as given.
  std::set<std::string, std::less<>> given;
  for (const adminclient::Arg& a : v->args)
    if (fs.IsSet(a.name)) given.insert(a.name);
  Result<adminclient::Args> args = verbArgs(given, strs, bools, *v);
  if (!args) return Fail(fmt::format("{} {}: {}", noun, verb, args.error().text()));
  // A missing org is let through, because runBatch works in the profile's org. This check follows
  // verbArgs, so a malformed value is reported before a missing flag.
  for (const adminclient::Arg& a : v->args)
    if (a.required && a.name != "org" && !given.contains(a.name))
      return Fail(fmt::format("{} {}: missing --{}", noun, verb, a.name));
  // The answer can depend on the argument values, not just the verb, so it is asked after they are
  // typed.
  if (!v->CanBatch(*args))
    return Fail(fmt::format(
        "{} {} can't share a step-up with other writes (decision 372): run it on its own", noun,
        verb));
  return adminclient::BatchItem{noun + " " + verb, std::move(*args)};
}

Result<std::vector<adminclient::BatchItem>> readBatch(std::istream& in) {
  std::vector<adminclient::BatchItem> items;
  std::string line;
  // n counts blank and comment lines too, since continue still steps it, so the number in an error
  // matches the one an editor shows.
  for (int n = 1;; ++n) {
    line.clear();
    bool any = false, ended = false;
    char ch;
    // Reading by character lets the size limit stop an endless line before it is all held in
    // memory.
    while (in.get(ch)) {
      any = true;
      if (ch == '\n') {
        ended = true;
        break;
      }
      line += ch;
      if (line.size() >= batch::kMaxLine)
        return Fail("reading the batch: a line is longer than 64 KiB");
    }
    // Nothing at all was read: the input ended right after a newline, or was empty, and there is
    // no further line.
    if (!any) break;
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \t\r\n\v\f");
    std::string_view kept = std::string_view(line).substr(b, e - b + 1);
    // Only a # that starts the trimmed line makes a comment; later in the line it is part of a
    // word.
    if (kept.starts_with("#")) continue;
    Result<Words> words = splitCommand(kept);
    if (!words) return Fail(fmt::format("line {}: {}", n, words.error().text()));
    // Lines may be written as they would be typed in a shell. A lone korvel leaves no words, which
    // batchItem refuses.
    if (!words->empty() && (*words)[0] == "korvel") words->erase(words->begin());
    Result<adminclient::BatchItem> item = batchItem(*words);
    if (!item) return Fail(fmt::format("line {}: {}", n, item.error().text()));
    items.push_back(std::move(*item));
    if (!ended) break;
  }
  return items;
}

int runBatch(const Words& args, std::FILE* out, std::FILE* err) {
  if (args.empty() || args[0] != "run") {
    std::fputs(std::string(batch::kUsage).c_str(), err);
    return 1;
  }
  auto fs = newFlagSet("korvel batch run", err);
  // The environment gives the starting values; a flag that is passed overwrites them during the
  // parse.
  std::string file, profile = env("KORVEL_PROFILE"), passkey = env("KORVEL_PASSKEY_FILE"),
                    sso = env("KORVEL_SSO_TOKEN");
  bool compact = false, dry_run = false;
  fs->String("file", &file, "the commands, one per line (- for stdin)");
  fs->Bool("json", &compact, "compact JSON output");
  fs->Bool("dry-run", &dry_run, "dry-run every write and stop: no passkey, no change");
  fs->String("profile", &profile, "a network profile (korvel profile init + login)");
  fs->String("passkey-file", &passkey,
             "TEST ONLY: a software passkey file that answers the step-up");
  fs->String("sso-token", &sso,
             "a fresh access token from your organization for the step-up, or @file");
  if (!fs->ParseFlagsOnly(Words(args.begin() + 1, args.end()))) return 1;
  std::string path = profileOr(profile, {}, err);
  auto fail = [&](std::string text) { return failAnswer(out, std::move(text), compact); };
  if (file.empty() || path.empty())
    return fail("korvel batch run needs --file and a profile (--profile / KORVEL_PROFILE)");
  // Declared at function level because in may point to it while readBatch runs.
  std::ifstream opened;
  std::istream* in = &std::cin;
  if (file != "-") {
    opened.open(file, std::ios::binary);
    if (!opened) return fail(fmt::format("open {}: {}", file, std::strerror(errno)));
    in = &opened;
  }
  Result<std::vector<adminclient::BatchItem>> items = readBatch(*in);
  if (!items) return fail(items.error().text());
  // Counts items, not lines, so a file of comments has 0 and is refused before the profile is
  // opened.
  if (items->size() < 2 || items->size() > kMaxBatch)
    return fail(fmt::format("a batch is 2 to {} writes (it has {}): run a single write on its own",
                            kMaxBatch, items->size()));
  Result<cliprofile::Profile> loaded = cliprofile::Load(path);
  if (!loaded) return fail(loaded.error().text());
  cliprofile::Profile& p = *loaded;
  if (std::optional<size_t> i = otherOrgItem(*items, NamedOrg(p.Org))) {
    const adminclient::BatchItem& it = (*items)[*i];
    return fail(fmt::format(
        "item {} ({}) names another org ({}): a batch runs in the profile's org ({}) only", *i + 1,
        it.verb, adminclient::Str(it.args, "org"), p.Org));
  }
  // From here every way out keeps the counter and the session.
  Result<std::unique_ptr<keptClient>> kept = keptClient::Make(p, path, err);
  if (!kept) return fail(kept.error().text());
  adminclient::Client& client = (*kept)->client();
  Context ctx = Context::Background();
  std::vector<adminclient::BatchResult> outcomes;
  // Every item starts as not run, so an answer given early still lists all of them with their
  // 1-based index.
  for (size_t i = 0; i < items->size(); ++i)
    outcomes.push_back({static_cast<int64_t>(i + 1), (*items)[i].verb,
                        std::string(adminclient::kBatchNotRun), std::nullopt});
  for (size_t i = 0; i < items->size(); ++i) {
    const adminclient::BatchItem& it = (*items)[i];
    // The first blank parts noun from verb, so "org nat-prefix add" becomes "org" and "nat-prefix
    // add", the same split batchItem looked up.
    size_t blank = it.verb.find(' ');
    const adminapi::Verb* v = lookupVerb(it.verb.substr(0, blank), it.verb.substr(blank + 1));
    // A verb without a dry run is passed over and keeps its not-run status; its first check is the
    // real call.
    if (!v || !v->dry_run) continue;
    adminclient::Request req{it.args, "", true, ""};
    Result<adminclient::Answer> got =
        client.Call(ctx, it.verb.substr(0, blank), it.verb.substr(blank + 1), req);
    // A call that got no answer ends with a plain error; an answer that says no is handled below
    // with the item list.
    if (!got) return fail(got.error().text());
    outcomes[i].response = got->resp;
    if (!got->resp.ok) {
      outcomes[i].status = adminclient::kBatchRefused;
      Response r = batch::itemsAnswer(
          false,
          fmt::format("item {} ({}) is refused in its dry run: nothing was changed", i + 1,
                      it.verb),
          got->resp.code, "", false, false, outcomes);
      printAnswer(out, r, compact);
      return exitFor(r);
    }
    outcomes[i].status = "dry_run_ok";
  }
  // Returns before the prover is made or the SSO token read, so a dry run needs neither.
  if (dry_run) {
    Response r = batch::itemsAnswer(true, "", "", "", false, true, outcomes);
    printAnswer(out, r, compact);
    return 0;
  }
  adminclient::Prover prover = proverSource()(p, path, err);
  Result<std::string> token = readArg(sso);
  if (!token) return fail(token.error().text());
  // Must be set before CallBatch, which runs on this client.
  client.SSOToken = windowSSO(p, path, *token);
  adminclient::BatchOutcome done = client.CallBatch(ctx, *items, prover);
  if (done.error) {
    Response r = errorAnswer(done.error->text());
    // If some items already have results, the answer lists them, so the user can see how far the
    // batch got before the error.
    if (!done.results.empty())
      r = batch::itemsAnswer(false, done.error->text(), "error", "", false, false, done.results);
    printAnswer(out, r, compact);
    return 1;
  }
  for (const adminclient::BatchResult& res : done.results) {
    // Other statuses, pending among them, don't count as a failure: a batch with a waiting item
    // and no refused one ends with exit code 0.
    if (res.status != adminclient::kBatchRefused) continue;
    std::string why = res.response ? res.response->error : "";
    std::string code = res.response ? res.response->code : "";
    Response r = batch::itemsAnswer(
        false,
        fmt::format("item {} ({}) was refused: {}; the items after it didn't run", res.index,
                    res.verb, why),
        code, done.ticket.ticket, true, false, done.results);
    printAnswer(out, r, compact);
    return exitFor(r);
  }
  Response r = batch::itemsAnswer(true, "", "", done.ticket.ticket, true, false, done.results);
  printAnswer(out, r, compact);
  return 0;
}

}  // namespace korvel::cli
