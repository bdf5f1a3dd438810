#include "known_scripts.h"

namespace bm::fakes {

std::optional<int> AnswerFactsScript(std::string_view) { return std::nullopt; }

}  // namespace bm::fakes
