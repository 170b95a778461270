#include "core/json/error.hpp"

#include <fmt/format.h>

namespace vorn::json {

std::string Error::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

vorn::Error to_error(const Error& e) { return vorn::Error::from_json(e.text()); }

}  // namespace vorn::json
