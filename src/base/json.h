#pragma once
// The record codec. A record declares its JSON fields once, as a member
// template, and the same declaration writes and reads it:
//
//   template <class V> void Fields(V& v) {
//     v("computer", Computer);                  // always written
//     v("arch", Arch, json::IfEmpty);           // left out when empty
//     v("startedAt", StartedAt, json::IfZero);  // a time left out when zero
//     v.Embed(Info);                            // another record's keys at this level
//   }
//
// Keys are literals and are written exactly as given, in declaration order.
// Reading matches keys without regard to case (an exact match first), ignores
// unknown keys, lets later keys override earlier ones and leaves missing keys
// and keys holding null at their zero value (null empties a list, a map or an
// optional record). Field types: std::string, signed integers (signed 64-bit
// on the wire), bool, Time (RFC 3339), records, std::optional<record>
// (object or null), std::vector<T> of texts or records (written [] when
// empty), std::optional<std::vector<T>> (written null when absent) and
// std::map<std::string, std::string>. Texts that are not valid UTF-8 are
// written with U+FFFD in place of the bad bytes.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace bm::json {

// When a field is left out of the written JSON: never; when it is false, 0,
// empty or absent; when it is the zero time. IfEmpty and IfZero both leave out
// a field's zero value; a nested record is never empty.
enum Omit { Never, IfEmpty, IfZero };

namespace detail {

// Building JSON text; nlohmann stays behind this class.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginObject();
  void BeginArray();
  void End();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t i);
  void Bool(bool b);
  void Null();
  std::string Text(bool indent) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A parsed JSON text, kept flat so that deep nesting costs no recursion.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool integral = false;  // a Number that is a signed 64-bit integer
  int64_t integer = 0;
  std::string text;                        // a String's value or a Number's literal
  std::string key;                         // the member's name inside an object
  uint32_t first = 0, last = 0, next = 0;  // children and siblings; 0 = none
};

struct Document {
  std::vector<Node> nodes;  // nodes[0] is the root
};

// How much of a text is the JSON: all of it, or its first value with anything
// after that left unread.
enum class Extent { Whole, FirstValue };

Result<Document> ParseDocument(std::string_view text, Extent extent);

// Where a value sits, for error texts; built on the stack, rendered only on error.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // a member's name
  bool element = false;  // a list element instead
  size_t index = 0;
};

Error TypeError(const Node& n, const Path& p, std::string_view want);
Error TimeError(const Path& p, const Error& cause);
// For each member of object node obj in order, the index of the field it sets
// (exact key first, else the first key equal without regard to case), or -1.
std::vector<int> MatchFields(const Document& d, uint32_t obj,
                             const std::vector<std::string_view>& keys);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

struct KeyLister {
  std::vector<std::string_view> keys;
  template <class T>
  void operator()(std::string_view key, T&, Omit = Never) {
    keys.push_back(key);
  }
  template <class R>
  void Embed(R& r) {
    r.Fields(*this);
  }
};

template <class T>
concept Record = requires(T& t, KeyLister& k) {
  t.Fields(k);
};

// The keys of R in declaration order, embedded records flattened.
template <Record R>
const std::vector<std::string_view>& Keys() {
  static const std::vector<std::string_view> keys = [] {
    KeyLister k;
    R r{};
    r.Fields(k);
    return std::move(k.keys);
  }();
  return keys;
}

// Zero values, for the leave-out rules.
inline bool Empty(const std::string& s) { return s.empty(); }
inline bool Empty(bool b) { return !b; }
template <std::signed_integral I>
bool Empty(I i) {
  return i == 0;
}
inline bool Empty(const Time& t) { return t.IsZero(); }
template <Record R>
bool Empty(const R&) {
  return false;
}
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
inline bool Empty(const std::map<std::string, std::string>& m) { return m.empty(); }
template <class T>
bool Empty(const std::optional<T>& o) {
  return !o || Empty(*o);
}

template <class T>
void Write(Writer& w, const T& value);

struct Encoder {
  Writer& w;
  template <class T>
  void operator()(std::string_view key, const T& value, Omit omit = Never) {
    if (omit != Never && Empty(value)) return;
    w.Key(key);
    Write(w, value);
  }
  template <class R>
  void Embed(const R& r) {
    // Fields is declared non-const so that one declaration serves reading
    // too; the encoder only reads through it.
    const_cast<R&>(r).Fields(*this);
  }
};

template <class T>
void Write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::signed_integral<T>) {
    w.Int(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(value.RFC3339());
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      Write(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : value) Write(w, item);
    w.End();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    w.BeginObject();
    for (const auto& [k, v] : value) {
      w.Key(k);
      w.String(v);
    }
    w.End();
  } else {
    static_assert(Record<T>, "not a JSON field type");
    w.BeginObject();
    Encoder e{w};
    e.Embed(value);
    w.End();
  }
}

template <class T>
Error Read(const Document& d, uint32_t n, const Path& p, T& out);

template <Record R>
Error ReadRecord(const Document& d, uint32_t obj, const Path& p, R& r);

struct Decoder {
  Decoder(const Document& d, uint32_t obj, const Path& path, const std::vector<int>& match)
      : d(d), obj(obj), path(path), match(match) {}

  const Document& d;
  uint32_t obj;
  const Path& path;
  const std::vector<int>& match;  // field index of each member of obj
  int field = 0;
  Error err;

  template <class T>
  void operator()(std::string_view key, T& value, Omit = Never) {
    const int f = field++;
    if (err) return;
    int m = 0;
    for (uint32_t c = d.nodes[obj].first; c != 0; c = d.nodes[c].next, m++) {
      if (match[m] != f) continue;
      err = Read(d, c, Path{&path, key}, value);
      if (err) return;
    }
  }
  template <class R>
  void Embed(R& r) {
    r.Fields(*this);
  }
};

template <Record R>
Error ReadRecord(const Document& d, uint32_t obj, const Path& p, R& r) {
  const std::vector<int> match = MatchFields(d, obj, Keys<R>());
  Decoder dec(d, obj, p, match);
  r.Fields(dec);
  return dec.err;
}

template <class T>
Error Read(const Document& d, uint32_t n, const Path& p, T& out) {
  const Node& node = d.nodes[n];
  if (node.kind == Kind::Null) {
    if constexpr (IsOptional<T>::value || IsVector<T>::value ||
                  std::is_same_v<T, std::map<std::string, std::string>>)
      out = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != Kind::String) return TypeError(node, p, "text");
    out = node.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != Kind::Bool) return TypeError(node, p, "boolean");
    out = node.boolean;
  } else if constexpr (std::signed_integral<T>) {
    if (node.kind != Kind::Number || !node.integral || !std::in_range<T>(node.integer))
      return TypeError(node, p, "integer");
    out = static_cast<T>(node.integer);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (node.kind != Kind::String) return TypeError(node, p, "time");
    auto t = Time::ParseRFC3339(node.text);
    if (!t) return TimeError(p, t.error());
    out = *t;
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return Read(d, n, p, *out);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind != Kind::Array) return TypeError(node, p, "list");
    T items;
    size_t i = 0;
    for (uint32_t c = node.first; c != 0; c = d.nodes[c].next, i++) {
      if (Error e = Read(d, c, Path{&p, {}, true, i}, items.emplace_back())) return e;
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (node.kind != Kind::Object) return TypeError(node, p, "map");
    for (uint32_t c = node.first; c != 0; c = d.nodes[c].next) {
      const Node& item = d.nodes[c];
      if (item.kind == Kind::String) {
        out[item.key] = item.text;
      } else if (item.kind == Kind::Null) {
        out[item.key].clear();
      } else {
        return TypeError(item, Path{&p, item.key}, "text");
      }
    }
  } else {
    static_assert(Record<T>, "not a JSON field type");
    if (node.kind != Kind::Object) return TypeError(node, p, "object");
    return ReadRecord(d, n, p, out);
  }
  return {};
}

}  // namespace detail

// The record as compact JSON.
template <class R>
std::string Encode(const R& r) {
  detail::Writer w;
  detail::Write(w, r);
  return w.Text(false);
}

// The record as JSON indented by two blanks, for files that people read.
template <class R>
std::string EncodeIndent(const R& r) {
  detail::Writer w;
  detail::Write(w, r);
  return w.Text(true);
}

namespace detail {
template <class R>
Error DecodeDocument(std::string_view text, Extent extent, R& r) {
  auto doc = ParseDocument(text, extent);
  if (!doc) return doc.error();
  return Read(*doc, 0, Path{}, r);
}
}  // namespace detail

// Reads text into r, over what r holds. On error r may be partly filled.
template <class R>
Error Decode(std::string_view text, R& r) {
  return detail::DecodeDocument(text, detail::Extent::Whole, r);
}

// Reads the first JSON value of text into r, as Decode; whatever follows that
// value is not read.
template <class R>
Error DecodeFirst(std::string_view text, R& r) {
  return detail::DecodeDocument(text, detail::Extent::FirstValue, r);
}

// A new record read from text.
template <class R>
Result<R> Parse(std::string_view text) {
  R r{};
  if (Error e = Decode(text, r)) return e;
  return r;
}

}  // namespace bm::json
