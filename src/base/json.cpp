/*
 * Parses JSON text into a flat node list for the decoder templates and builds JSON text for the
 * encoder. ParseDocument first repairs bad UTF-8, then lets nlohmann's event parser drive Builder,
 * which appends nodes and links them by index. MatchFields then pairs an object's members with
 * record fields. Writer works the other way, growing a tree through a stack of open containers
 * until Text prints it.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace bm::json::detail {

namespace {

using nlohmann::ordered_json;

// Input with each byte that does not start valid UTF-8 replaced by U+FFFD, as
// the website's own decoder does; the parser would reject such strings.
std::string_view ValidUTF8(std::string_view text, std::string& buf) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) i++;
  // All-ASCII text is returned without a copy. Otherwise the result points into buf, which must
  // outlive it.
  if (i == text.size()) return text;
  buf.assign(text.substr(0, i));
  while (i < text.size()) {
    size_t len;
    char32_t r = DecodeRune(text, i, len);
    // Length 1 marks a bad byte. A real U+FFFD in the input is three bytes long and is copied like
    // any other character.
    if (r == 0xFFFD && len == 1) {
      AppendUTF8(buf, r);
    } else {
      buf.append(text.substr(i, len));
    }
    i += len;
  }
  return buf;
}

// nlohmann's message without its "[json.exception...] " prefix, its position
// (we give the byte) and the token echo, which may hold any input bytes.
std::string Reason(const std::string& what) {
  std::string_view s = what;
  if (s.starts_with("[json.exception.")) s.remove_prefix(s.find("] ") + 2);
  if (auto p = s.find(" - "); p != s.npos) s.remove_prefix(p + 3);
  const size_t echo = s.find("; last read: ");
  if (echo == s.npos) return std::string(s);
  std::string out(s.substr(0, echo));
  if (auto p = s.find("; expected ", echo); p != s.npos) out += s.substr(p);
  return out;
}

// Builds the flat node list from the parser's events.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() { return Add(Kind::Null); }
  bool boolean(bool b) {
    Add(Kind::Bool);
    doc.nodes.back().boolean = b;
    return true;
  }
  bool number_integer(int64_t i) { return Integer(i, std::to_string(i)); }
  bool number_unsigned(uint64_t u) {
    // 9223372036854775808 and above do not fit int64_t. The node keeps its digits but not the
    // integral mark, so an integer field rejects it instead of getting a wrapped value.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Add(Kind::Number);
      doc.nodes.back().text = std::to_string(u);
      return true;
    }
    return Integer(static_cast<int64_t>(u), std::to_string(u));
  }
  // Only the literal is kept, and integral stays false, so even 1.0 is refused by an integer
  // field.
  bool number_float(double, const std::string& literal) {
    Add(Kind::Number);
    doc.nodes.back().text = literal;
    return true;
  }
  bool string(std::string& s) {
    Add(Kind::String);
    doc.nodes.back().text = std::move(s);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced for JSON text
  bool start_object(size_t) { return Open(Kind::Object); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Kind::Array); }
  bool end_array() { return Close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& e) {
    // Truncated input gets one fixed message, without a byte position.
    if (position > text_.size() || Reason(e.what()).starts_with("unexpected end of input")) {
      err = Error::New("unexpected end of JSON input");
    } else {
      err = Errorf("invalid JSON at byte {}: {}", position, Reason(e.what()));
    }
    return false;
  }

  Document doc;
  Error err;

 private:
  // Appends a node as the last child of the innermost open container. Links are indices because
  // growing the vector moves its nodes, and 0 can mean "none" because the root is nobody's child.
  // For {"a":1,"b":2} the root gets first 1 and last 2, and node 1 gets next 2.
  bool Add(Kind kind) {
    const auto id = static_cast<uint32_t>(doc.nodes.size());
    Node& n = doc.nodes.emplace_back();
    n.kind = kind;
    if (!open_.empty()) {
      Node& parent = doc.nodes[open_.back()];
      if (parent.kind == Kind::Object) n.key = std::move(key_);
      if (parent.first == 0) {
        parent.first = id;
      } else {
        doc.nodes[parent.last].next = id;
      }
      parent.last = id;
    }
    return true;
  }
  bool Integer(int64_t i, std::string literal) {
    Add(Kind::Number);
    Node& n = doc.nodes.back();
    n.integral = true;
    n.integer = i;
    n.text = std::move(literal);
    return true;
  }
  bool Open(Kind kind) {
    // The container is linked to its own parent before it is pushed; in the other order it would
    // become its own child.
    Add(kind);
    open_.push_back(static_cast<uint32_t>(doc.nodes.size() - 1));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  std::string key_;
  // Indices of the containers not yet closed, innermost last.
  std::vector<uint32_t> open_;
};

std::string KindText(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number " + n.text;
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return {};
}

std::string PathText(const Path& p) {
  std::vector<const Path*> chain;
  // The topmost Path stands for the whole value and has no name, so it is skipped. Steps are
  // gathered from the inside out and printed in reverse, as in "disks[2].name".
  for (const Path* q = &p; q && q->up; q = q->up) chain.push_back(q);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->element) {
      out += fmt::format("[{}]", (*it)->index);
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key;
    }
  }
  return out;
}

}  // namespace

struct Writer::Impl {
  ordered_json root;
  // Pointers into root, innermost last. Only the innermost container gains values, so growing its
  // storage never moves one that is still open.
  std::vector<ordered_json*> open;
  std::string key;

  // Stores value at the current position and returns the stored copy, which BeginObject and
  // BeginArray then push as open. Inside an object, Key must come first; a repeated key replaces
  // the earlier value.
  ordered_json& Place(ordered_json value) {
    if (open.empty()) return root = std::move(value);
    ordered_json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    return parent[key] = std::move(value);
  }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;

void Writer::BeginObject() { impl_->open.push_back(&impl_->Place(ordered_json::object())); }
void Writer::BeginArray() { impl_->open.push_back(&impl_->Place(ordered_json::array())); }
void Writer::End() { impl_->open.pop_back(); }
void Writer::Key(std::string_view key) { impl_->key.assign(key); }
void Writer::String(std::string_view s) { impl_->Place(std::string(s)); }
void Writer::Int(int64_t i) { impl_->Place(i); }
void Writer::Bool(bool b) { impl_->Place(b); }
void Writer::Null() { impl_->Place(nullptr); }

std::string Writer::Text(bool indent) const {
  // An indent of -1 gives a single line, and the replace handler writes U+FFFD for bad UTF-8 where
  // the default would throw.
  return impl_->root.dump(indent ? 2 : -1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Document> ParseDocument(std::string_view text, Extent extent) {
  std::string buf;
  const std::string_view input = ValidUTF8(text, buf);
  Builder b(input);
  try {
    if (!nlohmann::json::sax_parse(input.begin(), input.end(), &b,
                                   nlohmann::json::input_format_t::json, extent == Extent::Whole)) {
      // err is empty when an event other than parse_error stopped the parser, hence the general
      // text.
      return b.err ? b.err : Error::New("invalid JSON");
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("invalid JSON: {}", Reason(e.what()));
  }
  // Nodes own their strings, so the document does not depend on buf or text.
  return std::move(b.doc);
}

Error TypeError(const Node& n, const Path& p, std::string_view want) {
  if (!p.up) return Errorf("json: cannot unmarshal {} into value of type {}", KindText(n), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindText(n),
                Quote(PathText(p)), want);
}

Error TimeError(const Path& p, const Error& cause) {
  return Errorf("json: field {}: {}", Quote(PathText(p)), cause);
}

// The result runs parallel to the member list, and Decoder steps through both together. With keys
// "id" and "name", members "NAME", "x", "id" give 1, -1, 0. Repeated members each get the same
// index, which lets the later one win.
std::vector<int> MatchFields(const Document& d, uint32_t obj,
                             const std::vector<std::string_view>& keys) {
  std::vector<int> match;
  for (uint32_t c = d.nodes[obj].first; c != 0; c = d.nodes[c].next) {
    const std::string& name = d.nodes[c].key;
    int found = -1;
    // The exact pass covers all keys before the case-blind one starts, so a key that differs only
    // in case cannot take the member first.
    for (size_t i = 0; i < keys.size() && found < 0; i++)
      if (keys[i] == name) found = static_cast<int>(i);
    for (size_t i = 0; i < keys.size() && found < 0; i++)
      if (EqualFold(keys[i], name)) found = static_cast<int>(i);
    match.push_back(found);
  }
  return match;
}

}  // namespace bm::json::detail
