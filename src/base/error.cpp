/*
 * Builds errors as shared, immutable nodes: New and Wrap both end in Make, and copies of an Error
 * share one node, whose address is what Is compares.
 */
#include "base/error.h"

namespace bm {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

Error Error::New(std::string text) { return Wrap(std::move(text), Error{}); }

Error Error::Wrap(std::string text, const Error& cause) { return Make(std::move(text), cause, {}); }

Error Error::Make(std::string text, const Error& cause, std::any detail) {
  Error e;
  e.node_ = std::make_shared<Node>(Node{std::move(text), cause.node_, std::move(detail)});
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Unwrap() const {
  Error e;
  // Shares the cause's node instead of copying it, so the result still matches its sentinel.
  if (node_) e.node_ = node_->cause;
  return e;
}

bool Error::Is(const Error& target) const {
  for (auto n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  // Success matches only success; it is never found inside a failing chain.
  return !node_ && !target.node_;
}

}  // namespace bm
