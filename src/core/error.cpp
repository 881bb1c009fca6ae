/*
 * Builds Error values from immutable nodes shared by pointer, so copies are cheap. Each node holds
 * a text, an optional system code and a link to its cause. Each Is overload walks that chain from
 * the outer link inward through Cause.
 */
#include "core/error.hpp"

#include <cerrno>

namespace caldrix {

struct Error::Node {
  std::string text;
  std::error_code code;
  std::shared_ptr<const Node> cause;
  // Lets Cause() hand out a stable Error that refers to the cause link.
  std::shared_ptr<const Error> causeView;
};

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::FromCode(std::error_code code) {
  auto node = std::make_shared<Node>();
  node->text = code.message();
  node->code = code;
  return Error(std::move(node));
}

Error Error::FromErrno(int errnum) { return FromCode(std::error_code(errnum, std::generic_category())); }

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = cause.node_;
  // A heap copy of the cause lets Cause() return a pointer that stays valid as long as this node
  // does.
  node->causeView = std::make_shared<const Error>(cause);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  // For example, prefix "open config" with cause text "No such file or directory" gives "open
  // config: No such file or directory".
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->causeView.get(); }

std::error_code Error::Code() const { return node_->code; }

bool Is(const Error& err, std::error_code code) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Links with an empty code are skipped, so an empty `code` never matches.
    if (e->Code() && e->Code() == code) return true;
  }
  return false;
}

bool Is(const Error& err, std::errc cond) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() && e->Code() == std::make_error_condition(cond)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace caldrix
