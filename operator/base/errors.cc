/*
 * Builds the linked nodes behind Error and walks them from an error to its causes, comparing nodes
 * by address.
 */
#include "operator/base/errors.h"

namespace yub::op::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), {}, nullptr}));
}

Error Error::Wrapping(std::string text, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause.node_), nullptr}));
}

const std::string& Error::Text() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // No error matches only another empty one.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view context) {
  // The text is finished before the last line moves `cause` away; an empty cause contributes
  // "<nil>".
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::Wrapping(std::move(text), std::move(cause));
}

}  // namespace yub::op::base
