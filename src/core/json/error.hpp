#pragma once
// The failure of the JSON layer: a message and, when it was raised while
// reading text, the line and column where it was found.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace vorn::json {

/// A place in a text: the line counted from 1 and the column in bytes from
/// the start of the line (the column of the byte in question, counted from 1).
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position position)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  /// The same error placed at position, unless it already has a place.
  Error at(Position position) && {
    if (!position_) position_ = position;
    return std::move(*this);
  }

  /// The message, followed by " at line {} column {}" when it has a position.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Result = vorn::Result<T, Error>;

/// The system error for a JSON failure: INTERNAL "json: {text}".
vorn::Error to_error(const Error& e);

}  // namespace vorn::json
