#include "base/xml.h"

#include <iterator>
#include <set>
#include <utility>

#include "base/text.h"

namespace bm::xml {
namespace {

bool isChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' || c == '_' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Appends character data with its line ends made "\n", as XML requires.
void appendText(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '\r') {
      out += raw[i];
      continue;
    }
    out += '\n';
    if (i + 1 < raw.size() && raw[i + 1] == '\n') i++;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view document) : s_(document) {}

  Result<Element> document() {
    if (Error err = checkCharacters()) return err;
    eat("\xEF\xBB\xBF");
    if (at("<?xml") && pos_ + 5 < s_.size() && (isSpace(s_[pos_ + 5]) || s_[pos_ + 5] == '?')) {
      pos_ += 5;
      if (Error err = declaration()) return err;
    }
    if (Error err = misc()) return err;
    if (at("<!")) return fail("unexpected \"<!\"");
    if (!at("<")) return fail(atEnd() ? "no root element" : "text before the root element");
    Element root;
    if (Error err = elements(root)) return err;
    if (Error err = misc()) return err;
    if (!atEnd()) return fail(at("<") ? "a second root element" : "text after the root element");
    return root;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;

  Error fail(std::string_view what) const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); i++)
      if (s_[i] == '\n') line++;
    return Errorf("xml: line {}: {}", line, what);
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  bool at(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }
  bool eat(std::string_view prefix) {
    if (!at(prefix)) return false;
    pos_ += prefix.size();
    return true;
  }
  // Skips white space; false when there was none.
  bool space() {
    size_t start = pos_;
    while (!atEnd() && isSpace(s_[pos_])) pos_++;
    return pos_ > start;
  }

  // Every character of the document must be valid UTF-8 and allowed in XML.
  Error checkCharacters() {
    for (pos_ = 0; pos_ < s_.size();) {
      size_t len = 0;
      char32_t c = DecodeRune(s_, pos_, len);
      if (c == 0xFFFD && len == 1) return fail("invalid UTF-8");
      if (!isChar(c)) return fail(fmt::format("character U+{:04X} is not allowed", uint32_t(c)));
      pos_ += len;
    }
    pos_ = 0;
    return {};
  }

  Result<std::string_view> name() {
    size_t start = pos_, len = 0;
    if (atEnd() || !isNameStart(DecodeRune(s_, pos_, len))) return fail("expected a name");
    pos_ += len;
    while (!atEnd() && isNameChar(DecodeRune(s_, pos_, len))) pos_ += len;
    return s_.substr(start, pos_ - start);
  }

  // A quoted value as the XML declaration holds it, taken as written.
  Result<std::string_view> literal() {
    if (atEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("expected a quoted value");
    size_t end = s_.find(s_[pos_], pos_ + 1);
    if (end == std::string_view::npos) return fail("unterminated quoted value");
    std::string_view value = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return value;
  }

  // After "<?xml": version, then optionally encoding and standalone, in that order.
  Error declaration() {
    static constexpr std::string_view kKeys[] = {"version", "encoding", "standalone"};
    size_t next = 0;  // the first key still allowed
    for (;;) {
      bool spaced = space();
      if (eat("?>")) break;
      if (!spaced) return fail("expected white space in the XML declaration");
      auto key = name();
      if (!key) return key.error();
      size_t k = next;
      while (k < std::size(kKeys) && kKeys[k] != *key) k++;
      if (k == std::size(kKeys) || (next == 0 && k != 0))
        return fail(fmt::format("unexpected {} in the XML declaration", *key));
      next = k + 1;
      space();
      if (!eat("=")) return fail("expected \"=\" in the XML declaration");
      space();
      auto value = literal();
      if (!value) return value.error();
      if (Error err = checkDeclared(*key, *value)) return err;
    }
    if (next == 0) return fail("the XML declaration has no version");
    return {};
  }

  Error checkDeclared(std::string_view key, std::string_view value) const {
    if (key == "version") {
      bool ok = value.size() > 2 && value.starts_with("1.") &&
                value.find_first_not_of("0123456789", 2) == std::string_view::npos;
      if (!ok) return fail(fmt::format("unknown XML version {}", Quote(value)));
    } else if (key == "encoding") {
      if (!EqualFold(value, "UTF-8"))
        return fail(fmt::format("unsupported encoding {}", Quote(value)));
    } else if (value != "yes" && value != "no") {
      return fail(fmt::format("standalone must be \"yes\" or \"no\", not {}", Quote(value)));
    }
    return {};
  }

  // Comments, processing instructions and white space around the root element.
  Error misc() {
    for (;;) {
      space();
      if (eat("<!--")) {
        if (Error err = comment()) return err;
      } else if (eat("<?")) {
        if (Error err = instruction()) return err;
      } else if (at("<!DOCTYPE")) {
        return fail("DOCTYPE is not supported");
      } else {
        return {};
      }
    }
  }

  // After "<!--".
  Error comment() {
    size_t end = s_.find("--", pos_);
    if (end == std::string_view::npos) return fail("unterminated comment");
    pos_ = end + 2;
    if (!eat(">")) return fail("\"--\" inside a comment");
    return {};
  }

  // After "<?".
  Error instruction() {
    auto target = name();
    if (!target) return target.error();
    if (EqualFold(*target, "xml")) return fail("an XML declaration is allowed only at the start");
    if (eat("?>")) return {};
    if (!space()) return fail("expected white space after the instruction's target");
    size_t end = s_.find("?>", pos_);
    if (end == std::string_view::npos) return fail("unterminated processing instruction");
    pos_ = end + 2;
    return {};
  }

  // At "&": appends the character it stands for.
  Error reference(std::string& out) {
    pos_++;
    if (eat("#")) {
      bool hex = eat("x");
      char32_t value = 0;
      size_t digits = 0;
      for (; !atEnd(); pos_++, digits++) {
        char c = s_[pos_];
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        // Beyond the last code point the value only needs to stay too large.
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      if (digits == 0 || !eat(";")) return fail("malformed character reference");
      if (!isChar(value)) return fail("character reference to a character not allowed");
      AppendUTF8(out, value);
      return {};
    }
    auto entity = name();
    if (!entity || !eat(";")) return fail("malformed entity reference");
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (auto [n, c] : kEntities) {
      if (*entity == n) {
        out += c;
        return {};
      }
    }
    return fail(fmt::format("unknown entity &{};", *entity));
  }

  // A start tag or empty-element tag at "<"; empty tells which.
  Error startTag(Element& e, bool& empty) {
    pos_++;
    auto tag = name();
    if (!tag) return tag.error();
    e.Name = *tag;
    std::set<std::string_view> seen;
    for (;;) {
      bool spaced = space();
      if (eat("/>")) {
        empty = true;
        return {};
      }
      if (eat(">")) {
        empty = false;
        return {};
      }
      if (atEnd()) return fail(fmt::format("unexpected end of the document in <{}>", e.Name));
      if (!spaced) return fail(fmt::format("expected white space in <{}>", e.Name));
      auto key = name();
      if (!key) return key.error();
      space();
      if (!eat("=")) return fail(fmt::format("expected \"=\" after attribute {}", *key));
      space();
      if (!seen.insert(*key).second) return fail(fmt::format("attribute {} repeated", *key));
      Attribute& a = e.Attributes.emplace_back(Attribute{std::string(*key), ""});
      if (Error err = attributeValue(a.Value)) return err;
    }
  }

  // Literal white space becomes a blank, as XML normalises attribute values;
  // character references stay as they are.
  Error attributeValue(std::string& out) {
    if (atEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("expected a quoted value");
    char quote = s_[pos_++];
    for (;;) {
      if (atEnd()) return fail("unterminated attribute value");
      char c = s_[pos_];
      if (c == quote) {
        pos_++;
        return {};
      }
      if (c == '<') return fail("\"<\" in an attribute value");
      if (c == '&') {
        if (Error err = reference(out)) return err;
        continue;
      }
      pos_++;
      if (c == '\r' && at("\n")) pos_++;
      out += isSpace(c) ? ' ' : c;
    }
  }

  // The root element at "<" and everything inside it. Open elements are kept
  // on a stack of our own: a deep document costs no recursion.
  Error elements(Element& root) {
    bool empty = false;
    if (Error err = startTag(root, empty)) return err;
    std::vector<Element*> open;
    if (!empty) open.push_back(&root);
    while (!open.empty()) {
      Element& e = *open.back();
      if (atEnd()) return fail(fmt::format("unexpected end of the document in <{}>", e.Name));
      if (eat("</")) {
        auto tag = name();
        if (!tag) return tag.error();
        space();
        if (!eat(">")) return fail(fmt::format("expected \">\" after </{}", *tag));
        if (*tag != e.Name) return fail(fmt::format("</{}> closes <{}>", *tag, e.Name));
        open.pop_back();
      } else if (eat("<!--")) {
        if (Error err = comment()) return err;
      } else if (eat("<![CDATA[")) {
        size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        appendText(e.Text, s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (eat("<?")) {
        if (Error err = instruction()) return err;
      } else if (at("<!")) {
        return fail(at("<!DOCTYPE") ? "DOCTYPE is not supported" : "unexpected \"<!\"");
      } else if (at("<")) {
        if (open.size() >= kMaxDepth)
          return fail(fmt::format("elements nest deeper than {}", kMaxDepth));
        Element& child = e.Children.emplace_back();
        if (Error err = startTag(child, empty)) return err;
        // e's children do not change while the child is open, so the pointer holds.
        if (!empty) open.push_back(&child);
      } else if (at("&")) {
        if (Error err = reference(e.Text)) return err;
      } else {
        size_t end = s_.find_first_of("<&", pos_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view text = s_.substr(pos_, end - pos_);
        if (size_t bad = text.find("]]>"); bad != std::string_view::npos) {
          pos_ += bad;
          return fail("\"]]>\" in text");
        }
        appendText(e.Text, text);
        pos_ = end;
      }
    }
    return {};
  }
};

}  // namespace

std::string_view Element::LocalName() const {
  std::string_view n = Name;
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::vector<const Element*> Element::ChildrenNamed(std::string_view local_name) const {
  std::vector<const Element*> out;
  for (const Element& c : Children)
    if (c.LocalName() == local_name) out.push_back(&c);
  return out;
}

Result<Element> Parse(std::string_view document) { return Parser(document).document(); }

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace bm::xml
