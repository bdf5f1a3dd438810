#pragma once
// The website's pages for people: the list of PCs and one page per PC with
// its facts, its Windows downloads, its USB sticks, the stick job as it runs,
// the outcome and the installation's stage, and the two buttons. Every value
// put into the HTML is escaped.

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace bm::devsite {

std::string FrontPage(const std::vector<PC>& pcs);
std::string PCPage(const PC& pc);
// A page that says why a button did nothing, with a way back.
std::string RefusalPage(std::string_view back, std::string_view text);

}  // namespace bm::devsite
