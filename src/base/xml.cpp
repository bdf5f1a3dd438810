#include "base/xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"

namespace bm::xml {
namespace {

bool isChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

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

// pugixml takes any byte above 127 into a name; XML allows fewer characters.
bool isName(std::string_view s) {
  size_t len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    char32_t c = DecodeRune(s, i, len);
    if (!(i == 0 ? isNameStart(c) : isNameChar(c))) return false;
  }
  return !s.empty();
}

// What each of pugixml's refusals means; at_end: pugixml met the end of the
// document inside the markup it was reading.
std::string_view statusText(pugi::xml_parse_status status, bool at_end) {
  switch (status) {
    case pugi::status_out_of_memory: return "out of memory";
    case pugi::status_bad_doctype: return "DOCTYPE is not supported";
    case pugi::status_bad_comment: return at_end ? "unterminated comment" : "malformed comment";
    case pugi::status_bad_cdata:
      return at_end ? "unterminated CDATA section" : "malformed CDATA section";
    case pugi::status_bad_pi:
      return at_end ? "unterminated processing instruction"
                    : "malformed processing instruction or XML declaration";
    default: break;
  }
  if (at_end) return "unexpected end of the document";
  switch (status) {
    case pugi::status_unrecognized_tag: return "unrecognised markup";
    case pugi::status_bad_start_element: return "malformed start tag";
    case pugi::status_bad_attribute: return "malformed attribute";
    case pugi::status_bad_end_element: return "malformed end tag";
    case pugi::status_end_element_mismatch: return "an end tag that does not match its start tag";
    default: return "not a well-formed document";
  }
}

// pugixml parses the document in place, in a copy of our own; its names and
// values are pointers into that copy, whose offsets are the document's. It is
// lenient where XML is not, and it leaves references unresolved here: what
// it lets through is checked and resolved while its tree becomes Elements.
class Reader {
 public:
  // The copy ends in a NUL as pugixml's own copies do: parsing in place, it
  // takes the last byte for the end of the text. A second NUL keeps an error
  // at the end of the document reported there, not on the byte before it.
  explicit Reader(std::string_view document) : doc_(document), buf_(document) {
    buf_.append(2, '\0');
  }

  Result<Element> document() {
    if (Error err = checkCharacters()) return err;
    const unsigned options = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                             pugi::parse_declaration | pugi::parse_doctype | pugi::parse_eol |
                             pugi::parse_wconv_attribute | pugi::parse_ws_pcdata |
                             pugi::parse_fragment;
    pugi::xml_document tree;
    pugi::xml_parse_result parsed =
        tree.load_buffer_inplace(buf_.data(), buf_.size(), options, pugi::encoding_utf8);
    if (!parsed) {
      auto at = static_cast<size_t>(parsed.offset);
      return fail(at, statusText(parsed.status, at >= doc_.size()));
    }
    return topLevel(tree);
  }

 private:
  std::string_view doc_;
  std::string buf_;  // pugixml's working copy

  // At byte at of the document, or that many line ends further down.
  Error fail(size_t at, std::string_view what, size_t more_lines = 0) const {
    at = std::min(at, doc_.size());
    size_t line =
        1 + more_lines + static_cast<size_t>(std::count(doc_.begin(), doc_.begin() + at, '\n'));
    return Errorf("xml: line {}: {}", line, what);
  }
  // Where p, a name or value of the tree, begins in the document.
  // pugixml's empty texts lie outside it; they count as the end.
  size_t offset(const char* p) const {
    std::less_equal<const char*> before;
    bool inside = before(buf_.data(), p) && before(p, buf_.data() + doc_.size());
    return inside ? static_cast<size_t>(p - buf_.data()) : doc_.size();
  }
  // At byte i of a text of the tree: pugixml has made its line ends "\n",
  // so they are counted in the text itself.
  Error failIn(std::string_view text, size_t i, std::string_view what) const {
    auto more = static_cast<size_t>(std::count(text.begin(), text.begin() + i, '\n'));
    return fail(offset(text.data()), what, more);
  }

  // Every character of the document must be valid UTF-8 and allowed in XML.
  Error checkCharacters() const {
    for (size_t pos = 0, len = 0; pos < doc_.size(); pos += len) {
      char32_t c = DecodeRune(doc_, pos, len);
      if (c == 0xFFFD && len == 1) return fail(pos, "invalid UTF-8");
      if (!isChar(c))
        return fail(pos, fmt::format("character U+{:04X} is not allowed", uint32_t(c)));
    }
    return {};
  }

  // The document's own children: an optional declaration first, then
  // comments, instructions, white space and exactly one element.
  Result<Element> topLevel(const pugi::xml_document& tree) const {
    std::optional<Element> root;
    for (pugi::xml_node n : tree.children()) {
      switch (n.type()) {
        case pugi::node_declaration:
          if (Error err = declaration(n)) return err;
          break;
        case pugi::node_doctype: return fail(offset(n.value()), "DOCTYPE is not supported");
        case pugi::node_cdata: return fail(offset(n.value()), "unexpected \"<!\"");
        case pugi::node_pcdata: {
          std::string_view text = n.value();
          size_t start = text.find_first_not_of(" \t\r\n");
          if (start == std::string_view::npos) break;
          return failIn(text, start,
                        root ? "text after the root element" : "text before the root element");
        }
        case pugi::node_element:
          if (root) return fail(offset(n.name()), "a second root element");
          root.emplace();
          if (Error err = element(n, *root, 1)) return err;
          break;
        default:
          if (Error err = markup(n)) return err;
      }
    }
    if (!root) return fail(doc_.size(), "no root element");
    return std::move(*root);
  }

  // pugixml takes "<?xml" for a declaration in any letter case and anywhere
  // outside the root element.
  Error declaration(pugi::xml_node n) const {
    const size_t start = doc_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (std::string_view(n.name()) != "xml" || offset(n.name()) != start + 2)
      return fail(offset(n.name()), "an XML declaration is allowed only at the start");
    // Version, then optionally encoding and standalone, in that order.
    static constexpr std::string_view kKeys[] = {"version", "encoding", "standalone"};
    size_t next = 0;  // the first key still allowed
    for (pugi::xml_attribute a : n.attributes()) {
      std::string_view key = a.name();
      size_t k = next;
      while (k < std::size(kKeys) && kKeys[k] != key) k++;
      if (k == std::size(kKeys) || (next == 0 && k != 0))
        return fail(offset(a.name()), fmt::format("unexpected {} in the XML declaration", key));
      next = k + 1;
      if (Error err = declared(key, a)) return err;
    }
    if (next == 0) return fail(offset(n.name()), "the XML declaration has no version");
    return {};
  }

  // A declared value, taken as written.
  Error declared(std::string_view key, pugi::xml_attribute a) const {
    std::string_view value = a.value();
    size_t at = offset(a.name());
    if (key == "version") {
      bool ok = value.size() > 2 && value.starts_with("1.") &&
                value.find_first_not_of("0123456789", 2) == std::string_view::npos;
      if (!ok) return fail(at, fmt::format("unknown XML version {}", Quote(value)));
    } else if (key == "encoding") {
      if (!EqualFold(value, "UTF-8"))
        return fail(at, fmt::format("unsupported encoding {}", Quote(value)));
    } else if (value != "yes" && value != "no") {
      return fail(at, fmt::format("standalone must be \"yes\" or \"no\", not {}", Quote(value)));
    }
    return {};
  }

  // A comment or processing instruction, which pugixml checks only for its end.
  Error markup(pugi::xml_node n) const {
    if (n.type() == pugi::node_comment) {
      std::string_view text = n.value();
      size_t bad = text.find("--");
      if (bad == std::string_view::npos && text.ends_with('-')) bad = text.size() - 1;
      if (bad != std::string_view::npos) return failIn(text, bad, "\"--\" inside a comment");
    } else if (n.type() == pugi::node_pi && !isName(n.name())) {
      return fail(offset(n.name()), "expected a name");
    }
    return {};
  }

  Error element(pugi::xml_node n, Element& e, size_t depth) const {
    if (!isName(n.name())) return fail(offset(n.name()), "expected a name");
    e.Name = n.name();
    std::set<std::string_view> seen;
    for (pugi::xml_attribute a : n.attributes()) {
      std::string_view key = a.name();
      if (!isName(key)) return fail(offset(a.name()), "expected a name");
      if (!seen.insert(key).second)
        return fail(offset(a.name()), fmt::format("attribute {} repeated", key));
      std::string_view raw = a.value();
      if (size_t lt = raw.find('<'); lt != std::string_view::npos)
        return failIn(raw, lt, "\"<\" in an attribute value");
      Attribute& out = e.Attributes.emplace_back(Attribute{std::string(key), ""});
      if (Error err = resolve(raw, out.Value)) return err;
    }
    for (pugi::xml_node c : n.children()) {
      switch (c.type()) {
        case pugi::node_pcdata: {
          std::string_view raw = c.value();
          if (size_t bad = raw.find("]]>"); bad != std::string_view::npos)
            return failIn(raw, bad, "\"]]>\" in text");
          if (Error err = resolve(raw, e.Text)) return err;
          break;
        }
        case pugi::node_cdata: e.Text += c.value(); break;
        case pugi::node_element: {
          if (depth >= kMaxDepth)
            return fail(offset(c.name()), fmt::format("elements nest deeper than {}", kMaxDepth));
          // e's children do not change while the child is read, so the reference holds.
          Element& child = e.Children.emplace_back();
          if (Error err = element(c, child, depth + 1)) return err;
          break;
        }
        default:
          if (Error err = markup(c)) return err;
      }
    }
    return {};
  }

  // Appends raw text or an attribute value with its references resolved.
  Error resolve(std::string_view raw, std::string& out) const {
    for (size_t i = 0; i < raw.size();) {
      size_t amp = raw.find('&', i);
      out.append(raw.substr(i, amp - i));
      if (amp == std::string_view::npos) return {};
      auto len = reference(raw.substr(amp), out);
      if (!len) return failIn(raw, amp, len.error().text());
      i = amp + *len;
    }
    return {};
  }

  // At "&": appends the character it stands for and says how long the
  // reference is, or what is wrong with it.
  static Result<size_t> reference(std::string_view s, std::string& out) {
    if (s.starts_with("&#")) {
      const bool hex = s.starts_with("&#x");
      const size_t first = hex ? 3 : 2;
      char32_t value = 0;
      size_t i = first;
      for (; i < s.size(); i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        // Beyond the last code point the value only needs to stay too large.
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      if (i == first || i == s.size() || s[i] != ';')
        return Error::New("malformed character reference");
      if (!isChar(value)) return Error::New("character reference to a character not allowed");
      AppendUTF8(out, value);
      return i + 1;
    }
    // The name ends at the first character that no name holds, so that a
    // long run of references is read in one pass.
    const size_t end = s.find_first_of("; \t\r\n&", 1);
    if (end == std::string_view::npos || s[end] != ';' || !isName(s.substr(1, end - 1)))
      return Error::New("malformed entity reference");
    const std::string_view entity = s.substr(1, end - 1);
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (auto [name, c] : kEntities) {
      if (entity == name) {
        out += c;
        return end + 1;
      }
    }
    return Errorf("unknown entity &{};", entity);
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

Result<Element> Parse(std::string_view document) { return Reader(document).document(); }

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
