/*
 * Error::New makes a node with no cause; Error::Wrap makes a node that holds the whole "prefix:
 * cause" text and links to the cause's node.
 */
#include "base/error.h"

namespace vlm {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

// Compares node addresses down the cause chain, so two errors with equal text made by separate New
// calls never match.
bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace vlm
