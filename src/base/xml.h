#pragma once
// A strict XML 1.0 reader for the documents the program gets from Windows
// tools: elements, attributes, character data (text and CDATA with the five
// predefined entities and character references resolved), comments and
// processing instructions. pugixml parses; what it would let through is
// checked here, so that a document that is not well-formed is refused, and so
// is any DOCTYPE: without it no entity can be declared, so no entity can
// expand beyond the document's own size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::xml {

// Elements nest at most this deep; deeper documents are refused.
inline constexpr size_t kMaxDepth = 256;

struct Attribute {
  std::string Name;  // as written, with any prefix ("xmlns:p")
  std::string Value;
};

struct Element {
  std::string Name;  // as written, with any prefix ("p:name")
  std::vector<Attribute> Attributes;
  std::vector<Element> Children;  // the child elements, in document order
  // The character data directly inside the element, in document order, with
  // line ends made "\n".
  std::string Text;

  // The name without its namespace prefix.
  std::string_view LocalName() const;
  // The child elements with this local name, in document order.
  std::vector<const Element*> ChildrenNamed(std::string_view local_name) const;
};

// text made fit for character data and for a double-quoted attribute value:
// markup characters and the white space that a reader would normalise are
// written as references.
std::string Escape(std::string_view text);

// The root element of a whole UTF-8 document (a byte-order mark is skipped),
// or "xml: line N: ..." saying what is wrong with it.
Result<Element> Parse(std::string_view document);

}  // namespace bm::xml
