#pragma once
// The readable hardware name of a PC, made from the manufacturer and product
// texts that its firmware reports.

#include <string>
#include <string_view>

namespace bm::goldsrc {

// "Manufacturer Product", the product alone when it already starts with the
// manufacturer or the manufacturer is a placeholder, and empty when the
// product is missing or a placeholder.
std::string Hardware(std::string_view manufacturer, std::string_view product);

}  // namespace bm::goldsrc
