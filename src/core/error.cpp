/*
 * Turns system codes and requested stops into errors that keep the code or the flag beside the
 * text, and joins a chain's texts outermost first.
 */
#include "core/error.hpp"

#include <cstring>

namespace zarvo {

namespace {
// Lets message() and root() return a reference that stays valid when the chain is empty.
const std::string kEmpty;
}

Error Error::from_errno(int err) {
  Error e(std::generic_category().message(err));
  e.sys = std::error_code(err, std::generic_category());
  return e;
}

Error Error::stopped() {
  Error e("canceled");
  e.canceled = true;
  return e;
}

Error Error::from_code(std::error_code ec) {
  Error e(ec.message());
  e.sys = ec;
  return e;
}

std::string Error::render() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.front(); }
const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.back(); }

}  // namespace zarvo
