// The XML reader on arbitrary bytes: nothing may crash, read out of bounds or
// nest without bound, and whatever it accepts must come back unchanged when
// written out again and read a second time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/xml.h"

namespace {

// The element as a document of its own: its text first, then its children.
void write(const bm::xml::Element& e, std::string& out) {
  out += "<" + e.Name;
  for (const auto& a : e.Attributes) out += " " + a.Name + "=\"" + bm::xml::Escape(a.Value) + "\"";
  out += ">" + bm::xml::Escape(e.Text);
  for (const auto& c : e.Children) write(c, out);
  out += "</" + e.Name + ">";
}

bool same(const bm::xml::Element& a, const bm::xml::Element& b, size_t depth) {
  if (depth > bm::xml::kMaxDepth || a.Name != b.Name || a.Text != b.Text ||
      a.Attributes.size() != b.Attributes.size() || a.Children.size() != b.Children.size())
    return false;
  for (size_t i = 0; i < a.Attributes.size(); i++)
    if (a.Attributes[i].Name != b.Attributes[i].Name ||
        a.Attributes[i].Value != b.Attributes[i].Value)
      return false;
  for (size_t i = 0; i < a.Children.size(); i++)
    if (!same(a.Children[i], b.Children[i], depth + 1)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto root = bm::xml::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  std::string again;
  write(*root, again);
  auto reread = bm::xml::Parse(again);
  if (!reread || !same(*root, *reread, 1)) std::abort();
  return 0;
}
