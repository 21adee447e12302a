#include "dadaze/engine/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>

namespace korvel::dadaze::engine {
namespace {

Status Convert(const YAML::Node& y, Node& out, int depth) {
  if (depth > 64) return Fail("configuration: nested too deeply");
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out.kind = Node::Kind::kNull;
      return Ok();
    case YAML::NodeType::Scalar:
      out.kind = Node::Kind::kScalar;
      out.scalar = y.Scalar();
      out.quoted = y.Tag() == "!";
      return Ok();
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kSequence;
      for (const YAML::Node& item : y) {
        Node n;
        KORVEL_TRY(Convert(item, n, depth + 1));
        out.items.push_back(std::move(n));
      }
      return Ok();
    case YAML::NodeType::Map:
      out.kind = Node::Kind::kMap;
      for (const auto& kv : y) {
        if (!kv.first.IsScalar()) return Fail("configuration: a map key isn't a scalar");
        std::string key = kv.first.Scalar();
        if (out.Get(key) != nullptr) return Fail("configuration: duplicate key " + Quote(key));
        Node n;
        KORVEL_TRY(Convert(kv.second, n, depth + 1));
        out.entries.emplace_back(std::move(key), std::move(n));
      }
      return Ok();
  }
  return Ok();
}

std::string Shown(const Node& n) {
  if (n.IsScalar()) return Quote(n.scalar);
  return n.IsMap() ? "a map" : "a list";
}

}  // namespace

const Node* Node::Get(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

const Node* Node::At(std::string_view path) const {
  const Node* n = this;
  while (n != nullptr && !path.empty()) {
    const size_t dot = path.find('.');
    n = n->Get(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return n;
}

Result<Node> ParseYAML(std::string_view text) {
  if (IsBlank(text)) return Fail("Empty configuration");
  YAML::Node y;
  try {
    y = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("configuration: {}", e.what()));
  }
  if (y.IsNull() || !y.IsDefined()) return Fail("Empty configuration");
  if (!y.IsMap()) return Fail("configuration: the top level isn't a map");
  Node root;
  KORVEL_TRY(Convert(y, root, 0));
  return root;
}

Result<bool> ReadBool(const Node* n, std::string_view key, bool def) {
  if (n == nullptr || n->IsNull()) return def;
  if (n->IsScalar()) {
    const std::string& s = n->scalar;
    for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "on", "On"})
      if (s == t) return true;
    for (const char* f : {"false", "False", "FALSE", "no", "No", "off", "Off"})
      if (s == f) return false;
  }
  return Fail(fmt::format("{}: {} isn't a boolean", key, Shown(*n)));
}

Result<int64_t> ReadInt(const Node* n, std::string_view key, int64_t def) {
  if (n == nullptr || n->IsNull()) return def;
  if (n->IsScalar()) {
    const std::string& s = n->scalar;
    int64_t v = 0;
    const char* b = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && b != end) return v;
  }
  return Fail(fmt::format("{}: {} isn't an integer", key, Shown(*n)));
}

Result<std::string> ReadString(const Node* n, std::string_view key, std::string def) {
  if (n == nullptr || n->IsNull()) return def;
  if (!n->IsScalar()) return Fail(fmt::format("{}: {} isn't a text", key, Shown(*n)));
  return n->scalar;
}

Result<Duration> ReadDuration(const Node* n, std::string_view key, Duration def, Duration bare) {
  if (n == nullptr || n->IsNull()) return def;
  if (!n->IsScalar()) return Fail(fmt::format("{}: {} isn't a duration", key, Shown(*n)));
  if (Result<int64_t> i = ReadInt(n, key, 0)) return bare * *i;
  Result<Duration> d = ParseDuration(n->scalar);
  if (!d) return Fail(fmt::format("{}: {}", key, d.error().text()));
  return *d;
}

Result<std::vector<std::string>> ReadStrings(const Node* n, std::string_view key) {
  std::vector<std::string> out;
  if (n == nullptr || n->IsNull()) return out;
  if (n->IsScalar()) {
    out.push_back(n->scalar);
    return out;
  }
  if (!n->IsSequence()) return Fail(fmt::format("{}: {} isn't a list", key, Shown(*n)));
  for (const Node& item : n->items) {
    if (!item.IsScalar())
      return Fail(fmt::format("{}: entry {} isn't a text", key, out.size() + 1));
    out.push_back(item.scalar);
  }
  return out;
}

bool Changed(const Node& a, const Node& b, std::initializer_list<std::string_view> paths) {
  static const Node kNull;
  for (std::string_view p : paths) {
    const Node* x = a.At(p);
    const Node* y = b.At(p);
    if (!(*(x ? x : &kNull) == *(y ? y : &kNull))) return true;
  }
  return false;
}

std::shared_ptr<const Node> Config::Root() const {
  MutexLock lock(mu_);
  return root_;
}

Status Config::Reload(std::string_view text) {
  Node root = KORVEL_TRY(ParseYAML(text));
  MutexLock lock(mu_);
  root_ = std::make_shared<const Node>(std::move(root));
  std::vector<Error> errs;
  for (auto& [id, h] : handlers_)
    if (Status st = h(*root_); !st) errs.push_back(st.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Join(std::move(errs)));
}

int Config::AddHandler(Handler h) {
  MutexLock lock(mu_);
  const int id = next_id_++;
  handlers_.emplace(id, std::move(h));
  return id;
}

void Config::RemoveHandler(int id) {
  MutexLock lock(mu_);
  handlers_.erase(id);
}

Result<std::shared_ptr<Config>> LoadConfig(std::string_view text, Logger logger) {
  Node root = KORVEL_TRY(ParseYAML(text));
  return std::shared_ptr<Config>(new Config(std::move(root), std::move(logger)));
}

}  // namespace korvel::dadaze::engine
