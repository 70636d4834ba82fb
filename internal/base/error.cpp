/*
 * Builds errors as shared nodes that are not changed once an Error holds them, so a copy shares
 * the node and with it the identity. Wrapping and joining create a new node that keeps the earlier
 * errors inside it, which is how Walk reaches them from the outermost error.
 */
#include "base/error.h"

#include <optional>

namespace tavik {

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::vector<Error> joined;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error Error::Wrapped(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Message() const { return node_->message; }

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

const std::vector<Error>& Error::Joined() const { return node_->joined; }

const ErrorDetail* Error::detail() const { return node_->detail.get(); }

// Compares node pointers, so two errors created separately with the same text do not match, while
// copies of one sentinel do.
bool Error::Is(const Error& target) const {
  return Walk([&](const Error& e) { return e.node_ == target.node_; });
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::Wrapped(std::move(msg), cause);
}

Error Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  auto n = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->message.push_back('\n');
    n->message.append(errs[i].Message());
  }
  // Moved only after the loop has read the messages from errs.
  n->joined = std::move(errs);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

}  // namespace tavik

namespace tavik {
Status JoinAll(std::vector<Error> errs) {
  // Handled here because Join must not be given an empty list.
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}
}  // namespace tavik
