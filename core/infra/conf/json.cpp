/*
 * Reads typed fields out of a Boost.JSON tree and finds where in the source text a given value
 * stands. Object looks up members without regard to case and hands them to the scalar decoders,
 * which report a wrong type to the shared Decoder. The Decoder keeps the address of the first
 * offending value. FindOffset takes such an address, searches the tree for the path to it and
 * replays that path over the text, and LineChar turns the offset into a line and column. This
 * works while the tree is the one parsed from that text and its values have not moved.
 */
#include "core/infra/conf/json.h"

#include <boost/json/serialize.hpp>

#include <vector>

namespace kh::conf {

// Walks the key byte by byte, folding each character to one lower-case letter. `lower_name` is not
// folded, so a capital in it could not match. Running out of either string first is a mismatch:
// "Tags" fails against "tag" at the fourth letter, "Ta" at the final length check.
bool KeyMatches(std::string_view key, std::string_view lower_name) {
  size_t i = 0, j = 0;
  while (i < key.size()) {
    if (j >= lower_name.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      // `i` advances by the encoded length of the character and `j` by one, since each folded
      // character stands for a single ASCII letter.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != lower_name[j++]) return false;
  }
  return j == lower_name.size();
}

// Changes ASCII letters only; other bytes, including UTF-8 sequences, pass through. It does not
// apply the two Unicode foldings of KeyMatches.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
  }
  return "value";
}

std::string RawText(const json::value& v) {
  // Applies to a double passed in directly; doubles nested in an array or object are written by
  // Boost's serializer.
  if (v.is_double()) return fmt::format("{}", v.get_double());  // "1.5", not Boost's "1.5E0"
  return json::serialize(v);
}

Error Decoder::Mismatch(const json::value& v, std::string_view what) {
  // Keeps the address of the first mismatch, so `v` must be a value inside the document tree; a
  // copy could not be located by FindOffset later.
  if (!mismatch_) mismatch_ = &v;
  std::string kind(KindName(v));
  if (v.is_number()) kind += " " + RawText(v);
  return Error::New("", "json: cannot unmarshal ", kind, " into ", what);
}

Error Decoder::MismatchAt(const json::value& v, std::string message) {
  if (!mismatch_) mismatch_ = &v;
  return Error::New("", std::move(message));
}

Result<std::string> DecodeString(Decoder& d, const json::value& v, std::string_view what) {
  if (!v.is_string()) return d.Mismatch(v, what);
  return std::string(v.get_string());
}

Result<bool> DecodeBool(Decoder& d, const json::value& v, std::string_view what) {
  if (!v.is_bool()) return d.Mismatch(v, what);
  return v.get_bool();
}

// The result is an int64_t for every integer type, with the bounds supplied by the caller. A
// number held as a double is refused even when it is whole, so 5.0 does not decode as an integer.
Result<int64_t> DecodeInteger(Decoder& d, const json::value& v, int64_t min, uint64_t max, std::string_view what) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    // The sign is tested before the cast, because a negative value converted to uint64_t would
    // become huge and exceed `max`.
    if (x < min || (x >= 0 && static_cast<uint64_t>(x) > max)) return d.Mismatch(v, what);
    return x;
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > max) return d.Mismatch(v, what);
    return static_cast<int64_t>(x);  // only uint64 fields take values above INT64_MAX (see DecodeInt)
  }
  return d.Mismatch(v, what);
}

Result<Object> Object::Of(Decoder& d, const json::value& v, std::string_view what) {
  // Null yields an object in which every lookup finds nothing, so fields keep their defaults
  // instead of failing.
  if (v.is_null()) return Object(&d, nullptr);
  if (!v.is_object()) return d.Mismatch(v, what);
  return Object(&d, &v.get_object());
}

const json::value* Object::Find(std::string_view lower_name) const {
  if (!obj_) return nullptr;
  const json::value* found = nullptr;
  // Runs through all members without stopping at a hit, so that the last match wins. Null is
  // checked afterwards: in {"tag":"a","TAG":null} the null hides the earlier value and the key
  // counts as absent.
  for (const auto& kv : *obj_)
    if (KeyMatches(kv.key(), lower_name)) found = &kv.value();
  if (found && found->is_null()) return nullptr;
  return found;
}

std::string Object::FieldText(std::string_view key, std::string_view type) {
  return fmt::format("field {} of type {}", key, type);
}

Result<void> Object::Get(std::string_view key, std::string& out) const {
  const json::value* v = Find(key);
  if (!v) return {};
  // `out` is written after decoding succeeds, so a mismatch leaves the previous value. The text
  // reads, for example, "json: cannot unmarshal number 5 into field tag of type string".
  auto r = DecodeString(*d_, *v, FieldText(key, "string"));
  if (!r.ok()) return r.error();
  out = std::move(*r);
  return {};
}

Result<void> Object::Get(std::string_view key, bool& out) const {
  const json::value* v = Find(key);
  if (!v) return {};
  auto r = DecodeBool(*d_, *v, FieldText(key, "bool"));
  if (!r.ok()) return r.error();
  out = *r;
  return {};
}

// Locating a value in the text --------------------------------------------------------------

namespace {

// One step from a container to a child: the member's position in an object or the element's
// index in an array.
struct Step {
  size_t index = 0;
};

// Depth-first search for `target` below `root`; fills `path` from the root. Iterative, so that a
// deeply nested document costs no stack.
bool PathTo(const json::value& root, const json::value* target, std::vector<Step>& path) {
  struct Frame {
    const json::value* v;
    size_t next;
  };
  path.clear();
  // Values are compared by address, not content, so equal values elsewhere in the tree are not
  // confused with the target. The root itself has an empty path.
  if (&root == target) return true;
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json::value* child = nullptr;
    if (f.v->is_object()) {
      const auto& o = f.v->get_object();
      if (f.next < o.size()) child = &(o.begin() + static_cast<std::ptrdiff_t>(f.next))->value();
    } else if (f.v->is_array()) {
      const auto& a = f.v->get_array();
      if (f.next < a.size()) child = &a[f.next];
    }
    if (!child) {
      // At the top of the loop `path` holds one step fewer than `stack`, as the root has no step.
      // Leaving a container removes its step; for the root there is none to remove.
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    // The index is taken and advanced before the push onto `stack`, which may reallocate and leave
    // `f` dangling.
    path.push_back({f.next++});
    if (child == target) return true;
    if (child->is_object() || child->is_array()) {
      stack.push_back({child, 0});
    } else {
      path.pop_back();
    }
  }
  return false;
}

// A cursor over text that has already been parsed into a tree. It checks just enough structure to
// stay in step and is not a validator: its failures mean that text and tree do not agree.
class TextWalker {
 public:
  explicit TextWalker(std::string_view t) : t_(t) {}
  size_t pos = 0;

  void SkipSpace() {
    while (pos < t_.size() && (t_[pos] == ' ' || t_[pos] == '\t' || t_[pos] == '\n' || t_[pos] == '\r')) ++pos;
  }
  bool Peek(char c) {
    SkipSpace();
    return pos < t_.size() && t_[pos] == c;
  }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos;
    return true;
  }
  // Reads a string token at pos into `out` (unescaped). False on malformed text.
  bool ReadString(std::string* out) {
    // Characters are appended to `out` without clearing it, so callers pass an empty string, or
    // null to skip the token.
    SkipSpace();
    if (pos >= t_.size() || t_[pos] != '"') return false;
    ++pos;
    while (pos < t_.size()) {
      char c = t_[pos++];
      if (c == '"') return true;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (pos >= t_.size()) return false;
      char e = t_[pos++];
      switch (e) {
        case 'b': Put(out, '\b'); break;
        case 'f': Put(out, '\f'); break;
        case 'n': Put(out, '\n'); break;
        case 'r': Put(out, '\r'); break;
        case 't': Put(out, '\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          // A high surrogate followed by a low one is joined into one code point: D83D DE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second escape is not a low surrogate,
          // the position is restored and that escape is read on its own.
          if (cp >= 0xD800 && cp < 0xDC00 && pos + 1 < t_.size() && t_[pos] == '\\' && t_[pos + 1] == 'u') {
            size_t save = pos;
            pos += 2;
            uint32_t lo = 0;
            if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos = save;
            }
          }
          if (out) AppendUtf8(*out, cp);
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves.
        default: Put(out, e); break;
      }
    }
    return false;
  }
  // Skips one value of any kind. Iterative over nesting.
  bool SkipValue() {
    // Counts open brackets instead of recursing. For {"a":[1,2]} the depth goes 1, 2, 1, 0 and the
    // loop ends; a scalar ends it after one pass. `continue` in a do-while still tests the
    // condition, so an opening bracket keeps the loop going.
    int depth = 0;
    do {
      SkipSpace();
      if (pos >= t_.size()) return false;
      char c = t_[pos];
      if (c == '"') {
        if (!ReadString(nullptr)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos;
        continue;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos;
      } else if (c == ',' || c == ':') {
        // Separators are stepped over without checking their place, so inside an object keys and
        // values are skipped alike.
        ++pos;
        continue;
      } else {
        while (pos < t_.size() && !IsDelimiter(t_[pos])) ++pos;
      }
    } while (depth > 0);
    // A closing bracket met where a value should start makes the depth -1 and is reported as
    // failure.
    return depth == 0;
  }

 private:
  static void Put(std::string* out, char c) {
    if (out) out->push_back(c);
  }
  static bool IsDelimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  bool Hex4(uint32_t* cp) {
    if (pos + 4 > t_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // The position moves even when a digit turns out invalid, so a caller that wants to go on
      // must restore it.
      char h = t_[pos++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    *cp = v;
    return true;
  }
  // Picks the shortest UTF-8 form, with six payload bits in each continuation byte. 0xE9 becomes
  // C3 A9, and 0x1F600 becomes F0 9F 98 80.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view t_;
};

}  // namespace

std::optional<size_t> FindOffset(std::string_view text, const json::value& root, const json::value* target) {
  std::vector<Step> path;
  if (!PathTo(root, target, path)) return std::nullopt;
  TextWalker w(text);
  const json::value* v = &root;
  // Before each step the walker stands at the start of `v`, give or take whitespace; the step
  // moves both to the same child.
  for (const Step& step : path) {
    if (v->is_array()) {
      if (!w.Eat('[')) return std::nullopt;
      for (size_t i = 0; i < step.index; ++i) {
        // Each earlier element must be followed by a comma, so this fails if the text has fewer
        // elements than the tree.
        if (!w.SkipValue() || !w.Eat(',')) return std::nullopt;
      }
      v = &v->get_array()[step.index];
      continue;
    }
    if (!v->is_object()) return std::nullopt;
    // The tree keeps the last of several equal keys; its value is the last occurrence in the text.
    const auto& member = *(v->get_object().begin() + static_cast<std::ptrdiff_t>(step.index));
    // Tree keys are unescaped, so the text's keys are unescaped by ReadString before comparing.
    // The comparison is exact, without the case folding of Find.
    std::string_view want = member.key();
    if (!w.Eat('{')) return std::nullopt;
    std::optional<size_t> found;
    if (!w.Peek('}')) {
      for (;;) {
        std::string key;
        if (!w.ReadString(&key) || !w.Eat(':')) return std::nullopt;
        w.SkipSpace();
        // Noted after the whitespace, so the offset points at the value's first byte. Scanning
        // goes on to the closing brace, and a later equal key overwrites it.
        if (key == want) found = w.pos;
        if (!w.SkipValue()) return std::nullopt;
        if (w.Eat(',')) continue;
        if (w.Eat('}')) break;
        return std::nullopt;
      }
    }
    if (!found) return std::nullopt;
    // The scan has run past the object, so the walker goes back to the chosen value before
    // descending into it.
    w.pos = *found;
    v = &member.value();
  }
  w.SkipSpace();
  return w.pos;
}

std::pair<size_t, size_t> LineChar(std::string_view text, size_t offset) {
  // An offset beyond the text is treated as its end.
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t last_lf = std::string_view::npos;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      last_lf = i;
    }
  }
  size_t column = last_lf == std::string_view::npos ? offset + 1 : offset - last_lf;
  return {line, column};
}

}  // namespace kh::conf
