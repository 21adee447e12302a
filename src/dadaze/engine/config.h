// The engine's configuration: YAML text read once into a plain tree, and
// the typed readers every holder of a setting uses. A Config is shared
// between the caller, who loads and reloads it, and the engines created
// from it, which register one reload handler each. Reload parses the new
// text and calls every handler with it; a handler compares the sections it
// reads with those it runs and re-reads only when they changed, keeping its
// state when the re-read fails. All members are safe from any thread;
// reloads are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "dadaze/engine/logger.h"

namespace korvel::dadaze::engine {

// One YAML value: null, a scalar (with whether it was quoted, so that a
// quoted "true" stays text), a sequence, or a map in document order.
struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;
  bool quoted = false;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> entries;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsMap() const { return kind == Kind::kMap; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  // The value under key in a map; null for no such key or no map.
  const Node* Get(std::string_view key) const;
  // The value at a dotted path ("lighthouse.interval").
  const Node* At(std::string_view path) const;
  bool operator==(const Node&) const = default;
};

// Parses YAML into a tree. Empty text, or text holding nothing but
// comments and blanks, fails with "Empty configuration"; a top level that
// is not a map, a duplicate map key and a non-scalar key are refused.
Result<Node> ParseYAML(std::string_view text);

// Typed readers of one value; `key` names it in errors ("<key>: ..."). An
// absent or null value gives the default.
Result<bool> ReadBool(const Node* n, std::string_view key, bool def);
Result<int64_t> ReadInt(const Node* n, std::string_view key, int64_t def);
Result<std::string> ReadString(const Node* n, std::string_view key, std::string def = {});
// A duration: text such as "100ms" or "1m30s", or a plain integer counted in
// `bare` units (seconds for the integer keys of lighthouse and timers).
Result<Duration> ReadDuration(const Node* n, std::string_view key, Duration def,
                              Duration bare = std::chrono::seconds(1));
// A list of texts; a single text counts as a list of one.
Result<std::vector<std::string>> ReadStrings(const Node* n, std::string_view key);

// True iff the values at each path differ between a and b.
bool Changed(const Node& a, const Node& b, std::initializer_list<std::string_view> paths);

class Config {
 public:
  using Handler = std::function<Status(const Node& root)>;

  // The tree as loaded or last reloaded.
  std::shared_ptr<const Node> Root() const;
  // The logger the configuration was loaded with.
  const Logger& logger() const { return logger_; }

  // Parses text and applies it to every engine running on this
  // configuration. A text that does not parse changes nothing and is
  // returned; otherwise the new tree is kept and the handlers' errors are
  // returned joined (each handler kept its old state).
  Status Reload(std::string_view text);

  // Engines register while they run; the id removes the handler again.
  int AddHandler(Handler h);
  void RemoveHandler(int id);

 private:
  friend Result<std::shared_ptr<Config>> LoadConfig(std::string_view text, Logger logger);
  Config(Node root, Logger logger)
      : logger_(std::move(logger)), root_(std::make_shared<const Node>(std::move(root))) {}

  const Logger logger_;
  mutable Mutex mu_;  // held for a whole reload
  std::shared_ptr<const Node> root_ GUARDED_BY(mu_);
  std::map<int, Handler> handlers_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 1;
};

// Reads the text into a new configuration object carrying logger.
Result<std::shared_ptr<Config>> LoadConfig(std::string_view text, Logger logger);

}  // namespace korvel::dadaze::engine
