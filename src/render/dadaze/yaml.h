// The ordered map every overlay configuration is built in, and its YAML
// text. The text is fingerprinted when delivered, so its form is fixed byte
// for byte (see YAML). Values are plain data: one map per render, no sharing.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "render/profile/paths.h"

namespace korvel::render::dadaze {

// A text always written in double quotes (paths and names a machine reports).
struct Quoted {
  std::string s;
  bool operator==(const Quoted&) const = default;
};

struct KV;
struct Value;
using List = std::vector<Value>;

// An ordered map: entries in the order builders appended them, which is the
// order of the written keys. Lookups act on the first entry with a key.
struct M {
  std::vector<KV> e;

  M() = default;
  M(std::initializer_list<KV> kvs);
  bool empty() const;
  size_t size() const;
  bool operator==(const M&) const;
};

// One value of a map or list: none, text, integer, boolean, list, map, quoted
// text, or a floating-point number (which YAML refuses to encode; it can
// only come from an unchecked port value).
struct Value {
  std::variant<std::monostate, std::string, int64_t, bool, List, M, Quoted, double> v;

  // Defined below KV: building the variant needs M's destructor, and so a
  // complete KV.
  Value();
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i);
  template <std::same_as<bool> B>
  Value(B b);
  Value(double d);
  Value(List l);
  Value(M m);
  Value(Quoted q);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Value&) const = default;
};

struct KV {
  std::string K;
  Value V;
  bool operator==(const KV&) const = default;
};

// Defined once KV is complete: a vector's size needs its element type.
inline bool M::empty() const { return e.empty(); }
inline size_t M::size() const { return e.size(); }

inline Value::Value() = default;
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(std::string_view s) : v(std::string(s)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
template <std::integral I>
requires(!std::same_as<I, bool>) Value::Value(I i) : v(static_cast<int64_t>(i)) {}
template <std::same_as<bool> B>
Value::Value(B b) : v(b) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(List l) : v(std::move(l)) {}
inline Value::Value(M m) : v(std::move(m)) {}
inline Value::Value(Quoted q) : v(std::move(q)) {}

// The value of the first entry with key k, or none.
Value Get(const M& m, std::string_view k);
// The same without a copy: nullptr when there is no entry with key k.
const Value* Find(const M& m, std::string_view k);
bool Has(const M& m, std::string_view k);
// The map held by the first entry with key k; empty when there is none or it
// holds something else.
M Sub(const M& m, std::string_view k);
// Replaces the first entry with key k in place, or appends one.
void Set(M& m, std::string_view k, Value v);

// The configuration text: block style, 2-space indent, no document markers,
// one final line break; texts quoted only where plain text would read back
// as something else (YAML 1.1 words and numbers as values, YAML 1.2 core
// ones as keys), multi-line texts as literal blocks, nothing folded. Fails
// only for a floating-point value.
Result<std::string> YAML(const M& m);

// The paths a machine reports about itself.
struct Layout {
  const profile::PKIPaths* PKI = nullptr;  // when set: its cert and key
  std::string TunDev;                      // empty: not reported
};

// Writes the layout into a rendered configuration: pki.cert and pki.key
// (quoted) when PKI is set and pki is a map; tun.dev (quoted) when TunDev is
// set and tun is a map that already has dev. Adds no top-level key.
void Apply(const Layout& l, M& config);

}  // namespace korvel::render::dadaze
