/*
 * Builds each error as one immutable shared node: the wrapping forms compose their full text up
 * front and keep the cause as a child, which Is() later searches depth first by node identity.
 */
#include "base/error.h"

namespace korvel {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}}));
}

Error Error::Wrapped(std::string text, Error cause) {
  std::vector<Error> w;
  w.push_back(std::move(cause));
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(w), {}}));
}

Error Error::Wrap(Error cause, std::string_view detail) {
  std::string t = cause.text();
  t += ": ";
  t += detail;
  return Wrapped(std::move(t), std::move(cause));
}

Error Error::Prefix(std::string_view prefix, Error cause) {
  std::string t(prefix);
  t += ": ";
  t += cause.text();
  return Wrapped(std::move(t), std::move(cause));
}

Error Error::Join(std::vector<Error> errs) {
  std::string t;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) t += '\n';
    t += errs[i].text();
  }
  // errs is moved from only after its texts were read; an empty list gives an error with empty
  // text and nothing wrapped.
  return Error(std::make_shared<const Node>(Node{std::move(t), std::move(errs), {}}));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& w : err.wrapped())
    if (Is(w, target)) return true;
  return false;
}

}  // namespace korvel
