// Decoding the configuration document's JSON values into settings records.
//
// The document is parsed by Boost.JSON into a tree; records decode themselves from the values of
// that tree with the helpers below. Keys match field names without regard to letter case, the
// last matching key wins, a null value counts as absent and unknown keys are ignored. A value of
// the wrong JSON type is a type mismatch: the `Decoder` remembers the first one, so that the
// loader can report where in the text it is.
#pragma once

#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/errors/result.h"

namespace kh::conf {

namespace json = boost::json;

inline constexpr std::string_view kCaller = "infra/conf";

// Nesting limit of the document (objects and arrays).
inline constexpr int kMaxDepth = 1000;

// Compares a key with a field name written in lower case, without regard to letter case: ASCII
// letters, and Unicode's simple folding of KELVIN SIGN to 'k' and LATIN SMALL LETTER LONG S to 's'.
bool KeyMatches(std::string_view key, std::string_view lower_name);

// ASCII lower case.
std::string Lower(std::string_view s);

// "object", "array", "string", "number", "bool" or "null".
std::string_view KindName(const json::value& v);

// The compact JSON text of a value.
std::string RawText(const json::value& v);

// Decoding state of one document.
class Decoder {
 public:
  // The error for a value of the wrong type: "json: cannot unmarshal <kind> into <what>" (for a
  // number, its text follows the kind). The first mismatch's value is remembered.
  Error Mismatch(const json::value& v, std::string_view what);
  // A mismatch with a message of its own (a map key that is not a number, ...).
  Error MismatchAt(const json::value& v, std::string message);
  // The value of the first mismatch, or null.
  const json::value* mismatch() const { return mismatch_; }

 private:
  const json::value* mismatch_ = nullptr;
};

template <typename T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else return "integer";
}

// Scalar decoders; `what` names the destination in the mismatch text.
Result<std::string> DecodeString(Decoder& d, const json::value& v, std::string_view what);
Result<bool> DecodeBool(Decoder& d, const json::value& v, std::string_view what);
Result<int64_t> DecodeInteger(Decoder& d, const json::value& v, int64_t min, uint64_t max, std::string_view what);

template <std::integral T>
Result<T> DecodeInt(Decoder& d, const json::value& v, std::string_view what) {
  constexpr int64_t lo = std::numeric_limits<T>::is_signed ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
  constexpr uint64_t hi = static_cast<uint64_t>(std::numeric_limits<T>::max());
  auto r = DecodeInteger(d, v, lo, hi, what);
  if (!r.ok()) return r.error();
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (v.is_uint64()) return v.get_uint64();
  }
  return static_cast<T>(*r);
}

// The members of one JSON object, read field by field.
class Object {
 public:
  // A null value gives an object without members; any other non-object is a mismatch naming
  // `what`.
  static Result<Object> Of(Decoder& d, const json::value& v, std::string_view what);

  // The value of the last key that matches `lower_name`; null when absent or JSON null.
  const json::value* Find(std::string_view lower_name) const;
  Decoder& decoder() const { return *d_; }
  const json::object* object() const { return obj_; }

  // Each sets `out` when the key is present with a value of the right type, leaves it when the
  // key is absent, and fails on a mismatch. Field names are given in lower case.
  Result<void> Get(std::string_view key, std::string& out) const;
  Result<void> Get(std::string_view key, bool& out) const;
  template <std::integral T>
  Result<void> Get(std::string_view key, T& out) const {
    const json::value* v = Find(key);
    if (!v) return {};
    auto r = DecodeInt<T>(*d_, *v, FieldText(key, IntTypeName<T>()));
    if (!r.ok()) return r.error();
    out = *r;
    return {};
  }
  template <typename T>
  Result<void> Get(std::string_view key, std::optional<T>& out) const {
    if (!Find(key)) return {};
    T value{};
    KH_TRY(Get(key, value));
    out = std::move(value);
    return {};
  }

  // "field <key> of type <type>"
  static std::string FieldText(std::string_view key, std::string_view type);

 private:
  Object(Decoder* d, const json::object* o) : d_(d), obj_(o) {}
  Decoder* d_;
  const json::object* obj_;  // null for a JSON null
};

// The start offset in `text` of the value `target` inside `root`, where `root` was parsed from
// `text`. Null when `target` is not part of `root` or the text does not match the tree.
std::optional<size_t> FindOffset(std::string_view text, const json::value& root, const json::value* target);

// Line (from 1) and character of the byte at `offset`: lines are separated by line feeds, and
// the character is the byte's column counted from 1.
std::pair<size_t, size_t> LineChar(std::string_view text, size_t offset);

}  // namespace kh::conf
