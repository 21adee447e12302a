// Templates behind json.h: the generic writer and the lenient decoder over
// described records. Included by the units that compile codecs (each
// folder's json_codecs.cc, and the few that encode types of their own);
// everything here except the public templates at the end is internal
// (namespace detail). Pure code.
#pragma once

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/json.h"

namespace korvel::ids {
template <class Id>
class Named;
}  // namespace korvel::ids

namespace korvel::json::detail {

// ---- Type classes -------------------------------------------------------

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
concept Optional = IsOptionalT<T>::value;

template <class T>
struct IsVectorT : std::false_type {};
template <class T, class A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T>
concept Vector = IsVectorT<T>::value && !std::same_as<T, Bytes>;

template <class T>
struct IsStdArrayT : std::false_type {};
template <class T, size_t N>
struct IsStdArrayT<std::array<T, N>> : std::true_type {};
template <class T>
concept StdArray = IsStdArrayT<T>::value;

template <class T>
struct IsStringMapT : std::false_type {};
template <class V, class C, class A>
struct IsStringMapT<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMapT<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
concept StringMap = IsStringMapT<T>::value;
template <class T>
concept SortedStringMap = StringMap<T> && requires(const T& m) {
  m.lower_bound("");
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Text written as a JSON string (decoded only into std::string).
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !Integer<T>;

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// An id as a caller named it (base/ids.h): held as the text given, so its
// JSON form is that text's, byte for byte and refusal for refusal: a string
// written and read as a text member's, the id found when it is of form.
template <class T>
struct IsNamedIDT : std::false_type {};
template <class Id>
struct IsNamedIDT<ids::Named<Id>> : std::true_type {};
template <class T>
concept NamedID = IsNamedIDT<T>::value;

// Custom forms, found by argument-dependent lookup.
template <class T>
concept HasJsonWrite = requires(Writer& w, const T& v) {
  JsonWrite(w, v);
};
template <class T>
concept HasJsonRead = requires(const boost::json::value& j, T& v) {
  { JsonRead(j, v) } -> std::same_as<Status>;
};
template <class T>
concept HasJsonReadAsWritten = requires(const boost::json::value& j, T& v, const AsWritten& w) {
  { JsonRead(j, v, w) } -> std::same_as<Status>;
};

// ---- Records: keys, omit-when-empty, names -----------------------------

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                         boost::describe::mod_inherited>;

template <class C, class M>
C OwnerOf(M C::*);
// The class that declares the member described by D (a base for inherited ones).
template <class D>
using Owner = decltype(OwnerOf(D::pointer));

// The JSON key of field `name` declared in T.
template <class T>
constexpr std::string_view KeyOf(std::string_view name) {
  if constexpr (requires { T::kJsonKeys; }) {
    for (const auto& [field, key] : T::kJsonKeys)
      if (std::string_view(field) == name) return key;
  }
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

// True iff T lists field `name` (by field name or key) in kJsonOmitEmpty.
template <class T>
constexpr bool OmitsEmpty(std::string_view name) {
  if constexpr (requires { T::kJsonOmitEmpty; }) {
    for (std::string_view n : T::kJsonOmitEmpty)
      if (n == name || n == KeyOf<T>(name)) return true;
  }
  return false;
}

// The field names of T and their JSON keys, in declaration order. One
// pack expansion per record: the checks below loop over these arrays at
// compile time instead of instantiating a lambda per member (per pair of
// members for the uniqueness check), which cost seconds per large record.
template <template <class...> class L, class... D>
constexpr std::array<std::string_view, sizeof...(D)> NamesOf(L<D...>*) {
  return {std::string_view(D::name)...};
}
template <template <class...> class L, class... D>
constexpr std::array<std::string_view, sizeof...(D)> KeysOf(L<D...>*) {
  return {KeyOf<Owner<D>>(D::name)...};
}
template <class T>
inline constexpr auto kFieldNames = NamesOf(static_cast<Members<T>*>(nullptr));
template <class T>
inline constexpr auto kFieldKeys = KeysOf(static_cast<Members<T>*>(nullptr));

template <class T>
constexpr bool NamesMember(std::string_view n) {
  for (size_t i = 0; i < kFieldNames<T>.size(); ++i)
    if (n == kFieldNames<T>[i] || n == kFieldKeys<T>[i]) return true;
  return false;
}

// Every listed name is a field, and no two fields share a key.
template <class T>
constexpr bool RecordListsValid() {
  if constexpr (requires { T::kJsonOmitEmpty; }) {
    for (std::string_view n : T::kJsonOmitEmpty)
      if (!NamesMember<T>(n)) return false;
  }
  if constexpr (requires { T::kJsonKeys; }) {
    for (const auto& p : T::kJsonKeys)
      if (!NamesMember<T>(p.first)) return false;
  }
  const auto& keys = kFieldKeys<T>;
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i] == keys[j]) return false;
  return true;
}

// The C++ spelling of T, e.g. "korvel::protocol::Have".
template <class T>
constexpr std::string_view CxxName() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t b = p.find("T = ") + 4;
  size_t e = p.find_first_of(";]", b);
  return p.substr(b, e - b);
}
// "Have" of "korvel::protocol::Have".
constexpr std::string_view ShortName(std::string_view cxx) {
  size_t c = cxx.rfind("::");
  return c == std::string_view::npos ? cxx : cxx.substr(c + 2);
}
template <class T>
inline constexpr std::string_view kRecordName = ShortName(CxxName<T>());

// "protocol.Have" of "korvel::protocol::Have" (the last namespace and name).
std::string QualifiedName(std::string_view cxx);
std::string IntegerTypeName(bool is_signed, size_t size);

// The type's name as type errors show it (Go's spelling: int64, []string).
template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (Integer<T>)
    return IntegerTypeName(std::is_signed_v<T>, sizeof(T));
  else if constexpr (std::same_as<T, float>)
    return "float32";
  else if constexpr (std::floating_point<T>)
    return "float64";
  else if constexpr (std::same_as<T, Bytes>)
    return "[]uint8";
  else if constexpr (Text<T> || NamedID<T>)
    return "string";
  else if constexpr (std::same_as<T, Time>)
    return "time.Time";
  else if constexpr (std::same_as<T, RawJson>)
    return "json.RawMessage";
  else if constexpr (std::same_as<T, boost::json::value>)
    return "interface {}";
  else if constexpr (std::same_as<T, IPAddr>)
    return "netip.Addr";
  else if constexpr (std::same_as<T, IPPrefix>)
    return "netip.Prefix";
  else if constexpr (Optional<T>)
    return TypeName<typename T::value_type>();
  else if constexpr (Vector<T>)
    return "[]" + TypeName<typename T::value_type>();
  else if constexpr (StdArray<T>)
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  else if constexpr (StringMap<T>)
    return "map[string]" + TypeName<typename T::mapped_type>();
  else
    return QualifiedName(CxxName<T>());
}

// ---- Writing ------------------------------------------------------------

void WriteBoost(Writer& w, const boost::json::value& v);

template <class T>
inline constexpr bool kCanBeEmpty =
    std::same_as<T, bool> || std::is_arithmetic_v<T> || Text<T> || NamedID<T> ||
    std::same_as<T, Bytes> || Vector<T> || StdArray<T> || StringMap<T> || Optional<T> ||
    std::same_as<T, RawJson> || std::same_as<T, boost::json::value>;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (Optional<T>)
    return !v.has_value();
  else if constexpr (std::same_as<T, RawJson>)
    return v.text.empty();
  else if constexpr (std::same_as<T, boost::json::value>)
    return v.is_null();
  else if constexpr (std::is_pointer_v<T>)
    return v == nullptr || *v == 0;
  else if constexpr (Text<T>)
    return std::string_view(v).empty();
  else
    return v.empty();
}

template <class T>
void WriteValue(Writer& w, const T& v);

// The JSON key of the member described by D, and whether its record lists
// it in kJsonOmitEmpty: constants, so a write or read compares no names.
template <class D>
inline constexpr std::string_view kKeyOf = KeyOf<Owner<D>>(D::name);
template <class D>
inline constexpr bool kOmitsEmpty = OmitsEmpty<Owner<D>>(D::name);

// One member: the code is shared by every member of that type and omit
// rule, so a record costs one function over calls, not one per member.
template <bool kOmitEmpty, class F>
void WriteMember(Writer& w, std::string_view key, const F& f) {
  if constexpr (kOmitEmpty) {
    static_assert(kCanBeEmpty<F>,
                  "a field in kJsonOmitEmpty can never be empty (a record or a Time is always "
                  "written): drop it from the list or make it std::optional");
    if (IsEmpty(f)) return;
  }
  w.Key(key);
  WriteValue(w, f);
}

template <class T, template <class...> class L, class... D>
void WriteMembers(Writer& w, const T& v, L<D...>*) {
  (WriteMember<kOmitsEmpty<D>>(w, kKeyOf<D>, v.*D::pointer), ...);
}

template <class T>
void WriteRecord(Writer& w, const T& v) {
  static_assert(RecordListsValid<T>(),
                "kJsonOmitEmpty/kJsonKeys name a field the record does not have, or two "
                "fields share one JSON key");
  w.BeginObject();
  WriteMembers(w, v, static_cast<Members<T>*>(nullptr));
  w.EndObject();
}

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (HasJsonWrite<T>) {
    JsonWrite(w, v);
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      w.Int(static_cast<int64_t>(v));
    else
      w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::same_as<T, float>) {
    w.Float(v);
  } else if constexpr (std::floating_point<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    w.String(v ? std::string_view(v) : std::string_view());
  } else if constexpr (Text<T>) {
    w.String(std::string_view(v));
  } else if constexpr (NamedID<T>) {
    w.String(v.Text());
  } else if constexpr (std::same_as<T, Time>) {
    w.Timestamp(v);
  } else if constexpr (std::same_as<T, RawJson>) {
    w.Compact(v.text);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    WriteBoost(w, v);
  } else if constexpr (std::same_as<T, IPAddr> || std::same_as<T, IPPrefix>) {
    w.String(v.valid() ? v.String() : std::string());
  } else if constexpr (Optional<T>) {
    if (v)
      WriteValue(w, *v);
    else
      w.Null();
  } else if constexpr (Vector<T> || StdArray<T>) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else if constexpr (SortedStringMap<T>) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else if constexpr (StringMap<T>) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (const auto* kv : items) {
      w.Key(kv->first);
      WriteValue(w, kv->second);
    }
    w.EndObject();
  } else if constexpr (Described<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no JSON form for this type: describe it with BOOST_DESCRIBE_STRUCT or give it "
                  "JsonWrite/JsonRead");
  }
}

// ---- Decoding -----------------------------------------------------------

// One step from a container to the value being decoded.
struct PathElem {
  const void* parent;    // the boost::json object or array holding the value
  std::string_view key;  // member name (objects)
  size_t index;          // element index (arrays)
  bool is_index;
  bool is_field;  // a record's field: part of the field path in type errors
};

// A member or element of one container, as written in the source text.
struct ChildText {
  std::string key;
  std::string_view text;
};

// The state of one decode: where we are, the first saved error and, when
// decoding from a text, that text (for verbatim RawJson and number texts).
class DecodeState {
 public:
  explicit DecodeState(std::string_view text) : text_(text) {}

  // Saves "json: cannot unmarshal <kind of v> into ... of type <type>".
  void TypeError(const boost::json::value& v, const std::string& type);
  // The same with "number <its text>" for a number that does not fit.
  void NumberError(const boost::json::value& v, const std::string& type);
  void Save(Error e) {
    if (!first_) first_ = std::move(e);
  }
  // The current value's JSON text: verbatim from the source text when there
  // is one, else re-written compactly.
  std::string RawText(const boost::json::value& v);
  Status Finish() const {
    if (first_) return Fail(*first_);
    return Ok();
  }

  void Push(const boost::json::object* parent, std::string_view key, bool is_field) {
    path_.push_back(PathElem{parent, key, 0, false, is_field});
  }
  void Push(const boost::json::array* parent, size_t index) {
    path_.push_back(PathElem{parent, {}, index, true, false});
  }
  void Pop() { path_.pop_back(); }
  std::string_view record = {};  // innermost record being decoded
  bool strict = false;           // a member no field names is an error

 private:
  void SaveTypeError(std::string what, const std::string& type);
  std::optional<std::string_view> SourceText();
  std::string_view text_;
  std::vector<PathElem> path_;
  std::optional<Error> first_;
  // Texts of the children of the container last asked about.
  const void* cached_parent_ = nullptr;
  std::vector<ChildText> children_;
};

// Parses text and runs decode(state, value, out) on the result, with the
// parsed tree held in a scratch arena; returns the first error.
using DecodeFn = Status (*)(DecodeState&, const boost::json::value&, void*);
Status DecodeText(std::string_view text, DecodeFn decode, void* out, bool strict = false);

// "json: unknown field %q".
Error UnknownField(std::string_view key);

// Padded standard base64 with Go's error texts.
Result<Bytes> DecodeStdBase64(std::string_view s);

template <class T>
Status ReadValue(DecodeState& ds, const boost::json::value& v, T& out);

template <class I>
void ReadInteger(DecodeState& ds, const boost::json::value& v, I& out) {
  if (!v.is_number()) return ds.TypeError(v, TypeName<I>());
  if (v.is_int64() && std::in_range<I>(v.get_int64())) {
    out = static_cast<I>(v.get_int64());
  } else if (v.is_uint64() && std::in_range<I>(v.get_uint64())) {
    out = static_cast<I>(v.get_uint64());
  } else {
    ds.NumberError(v, TypeName<I>());  // fraction, exponent or out of range
  }
}

template <class F>
void ReadFloat(DecodeState& ds, const boost::json::value& v, F& out) {
  if (!v.is_number()) return ds.TypeError(v, TypeName<F>());
  double d = v.is_double()  ? v.get_double()
             : v.is_int64() ? static_cast<double>(v.get_int64())
                            : static_cast<double>(v.get_uint64());
  bool fits = std::isfinite(d);
  // A float takes what rounds to at most its largest value.
  if constexpr (std::same_as<F, float>)
    fits = fits && std::fabs(d) < static_cast<double>(std::numeric_limits<float>::max()) +
                                      std::ldexp(1.0, 103);
  if (!fits) return ds.NumberError(v, TypeName<F>());
  out = static_cast<F>(d);
}

// Decodes member kv of obj into field (a record's field, for the path).
template <class F>
Status ReadMember(DecodeState& ds, const boost::json::object& obj,
                  const boost::json::key_value_pair& kv, F& field) {
  ds.Push(&obj, kv.key(), true);
  Status st = ReadValue(ds, kv.value(), field);
  ds.Pop();
  return st;
}

// Decodes kv into the first field whose key it names, into *st; false when
// no field does (a record without fields reads neither k nor st).
template <class T, template <class...> class L, class... D>
bool ReadNamedMember(DecodeState& ds, const boost::json::object& obj,
                     const boost::json::key_value_pair& kv, T& out, [[maybe_unused]] Status* st,
                     L<D...>*) {
  [[maybe_unused]] std::string_view k = kv.key();
  return (... || (k == kKeyOf<D> && (*st = ReadMember(ds, obj, kv, out.*D::pointer), true)));
}

template <class T>
Status ReadRecord(DecodeState& ds, const boost::json::value& v, T& out) {
  static_assert(RecordListsValid<T>(),
                "kJsonOmitEmpty/kJsonKeys name a field the record does not have, or two "
                "fields share one JSON key");
  if (!v.is_object()) {
    ds.TypeError(v, TypeName<T>());
    return Ok();
  }
  const boost::json::object& obj = v.get_object();
  std::string_view outer = ds.record;
  ds.record = kRecordName<T>;
  Status st = Ok();
  for (const auto& kv : obj) {
    bool hit = ReadNamedMember(ds, obj, kv, out, &st, static_cast<Members<T>*>(nullptr));
    if (!hit && ds.strict) st = Fail(UnknownField(kv.key()));
    if (!st) break;
  }
  ds.record = outer;
  return st;
}

template <class T>
Status ReadValue(DecodeState& ds, const boost::json::value& v, T& out) {
  if (v.is_null()) {
    if constexpr (Optional<T>) out.reset();
    return Ok();
  }
  if constexpr (HasJsonReadAsWritten<T>) {
    return JsonRead(v, out, AsWritten(ds, v));
  } else if constexpr (HasJsonRead<T>) {
    return JsonRead(v, out);
  } else if constexpr (std::same_as<T, bool>) {
    if (v.is_bool())
      out = v.get_bool();
    else
      ds.TypeError(v, TypeName<T>());
  } else if constexpr (Integer<T>) {
    ReadInteger(ds, v, out);
  } else if constexpr (std::floating_point<T>) {
    ReadFloat(ds, v, out);
  } else if constexpr (std::same_as<T, Bytes>) {
    if (!v.is_string()) {
      ds.TypeError(v, TypeName<T>());
    } else if (auto b = DecodeStdBase64(v.get_string()); b) {
      out = std::move(*b);
    } else {
      ds.Save(b.error());
    }
  } else if constexpr (std::same_as<T, std::string>) {
    if (v.is_string())
      out.assign(v.get_string().data(), v.get_string().size());
    else
      ds.TypeError(v, TypeName<T>());
  } else if constexpr (NamedID<T>) {
    if (v.is_string())
      out = T(std::string_view(v.get_string()));
    else
      ds.TypeError(v, TypeName<T>());
  } else if constexpr (std::same_as<T, Time>) {
    if (!v.is_string()) {
      ds.TypeError(v, TypeName<T>());
    } else {
      Result<Time> t = ParseRFC3339(v.get_string());
      if (!t) return Fail(t.error());
      out = *t;
    }
  } else if constexpr (std::same_as<T, RawJson>) {
    out.text = ds.RawText(v);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = v;
  } else if constexpr (std::same_as<T, IPAddr> || std::same_as<T, IPPrefix>) {
    if (!v.is_string()) {
      ds.TypeError(v, TypeName<T>());
    } else if (v.get_string().empty()) {
      out = T();
    } else {
      Result<T> a = T::Parse(v.get_string());
      if (!a) return Fail(a.error());
      out = *a;
    }
  } else if constexpr (Optional<T>) {
    if (!out) out.emplace();
    return ReadValue(ds, v, *out);
  } else if constexpr (Vector<T>) {
    if (!v.is_array()) {
      ds.TypeError(v, TypeName<T>());
      return Ok();
    }
    const boost::json::array& a = v.get_array();
    out.clear();
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      typename T::value_type e{};
      ds.Push(&a, i);
      Status st = ReadValue(ds, a[i], e);
      ds.Pop();
      if (!st) return st;
      out.push_back(std::move(e));
    }
  } else if constexpr (StdArray<T>) {
    if (!v.is_array()) {
      ds.TypeError(v, TypeName<T>());
      return Ok();
    }
    const boost::json::array& a = v.get_array();
    for (size_t i = 0; i < out.size(); ++i) {
      if (i >= a.size()) {
        out[i] = typename T::value_type{};
        continue;
      }
      ds.Push(&a, i);
      Status st = ReadValue(ds, a[i], out[i]);
      ds.Pop();
      if (!st) return st;
    }
  } else if constexpr (StringMap<T>) {
    if (!v.is_object()) {
      ds.TypeError(v, TypeName<T>());
      return Ok();
    }
    const boost::json::object& obj = v.get_object();
    for (const auto& kv : obj) {
      typename T::mapped_type e{};
      ds.Push(&obj, kv.key(), false);
      Status st = ReadValue(ds, kv.value(), e);
      ds.Pop();
      if (!st) return st;
      out.insert_or_assign(std::string(kv.key()), std::move(e));
    }
  } else if constexpr (Described<T>) {
    return ReadRecord(ds, v, out);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no JSON form for this type (decoding): describe it with "
                  "BOOST_DESCRIBE_STRUCT or give it JsonRead");
  }
  return Ok();
}

template <class T>
void WriteCodec(Writer& w, const T& v) {
  WriteValue(w, v);
}

template <class T>
std::string MarshalCodec(const T& v) {
  Writer w;
  WriteValue(w, v);
  return w.Take();
}

template <class T>
Status FromValueCodec(const boost::json::value& v, T* out) {
  DecodeState ds({});
  Status st = ReadValue(ds, v, *out);
  if (!st) return st;
  return ds.Finish();
}

template <class T>
Status UnmarshalCodec(std::string_view text, T* out) {
  return DecodeText(
      text,
      [](DecodeState& ds, const boost::json::value& v, void* o) {
        return ReadValue(ds, v, *static_cast<T*>(o));
      },
      out);
}

template <class T>
Status UnmarshalStrictCodec(std::string_view text, T* out) {
  return DecodeText(
      text,
      [](DecodeState& ds, const boost::json::value& v, void* o) {
        return ReadValue(ds, v, *static_cast<T*>(o));
      },
      out, true);
}

}  // namespace korvel::json::detail

// Marks T's codecs as compiled in this unit, for a type whose codecs no
// other unit needs (a record of this file, or one used here only). At
// global scope, or in T's namespace (or that of one of its template
// arguments), in one of those only: marks of one type in two namespaces are
// two candidates, and the entry points then refuse it. Repeating a mark in
// the same scope is harmless.
#define KORVEL_JSON_LOCAL(...)                \
  template <::korvel::json::detail::Entry kE> \
  void KorvelJsonDeclared(::KorvelJsonCodec<kE, __VA_ARGS__>)
// The same for every type of the namespace it is written in, and the
// containers of them: only in an unnamed namespace, or one that belongs to
// this file alone (no other unit may declare its types' codecs).
#define KORVEL_JSON_LOCAL_NAMESPACE()                  \
  template <::korvel::json::detail::Entry kE, class T> \
  void KorvelJsonDeclared(::KorvelJsonCodec<kE, T>)
