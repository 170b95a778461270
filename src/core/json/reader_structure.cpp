// Walking objects and arrays, skipping whole values, describing a wrong value.
#include <cassert>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/reader.hpp"

namespace vorn::json {

Result<void> Reader::expect_colon() {
  int c = skip_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return peek_error(syntax::kEofObject);
  return peek_error(syntax::kExpectedColon);
}

Result<bool> Reader::map_has_next_key(bool first) {
  int c = skip_whitespace();
  if (c == '}') return false;
  if (c < 0) return peek_error(syntax::kEofObject);
  if (first) {
    if (c == '"') return true;
    return peek_error(syntax::kKeyMustBeString);
  }
  if (c != ',') return peek_error(syntax::kExpectedCommaOrBrace);
  eat();
  c = skip_whitespace();
  if (c == '"') return true;
  if (c == '}') return peek_error(syntax::kTrailingComma);
  if (c < 0) return peek_error(syntax::kEofValue);
  return peek_error(syntax::kKeyMustBeString);
}

Result<bool> Reader::seq_has_next(bool first) {
  int c = skip_whitespace();
  if (c == ']') return false;
  if (c < 0) return peek_error(syntax::kEofList);
  if (first) return true;
  if (c != ',') return peek_error(syntax::kExpectedCommaOrBracket);
  eat();
  c = skip_whitespace();
  if (c == ']') return peek_error(syntax::kTrailingComma);
  if (c < 0) return peek_error(syntax::kEofValue);
  return true;
}

Result<void> Reader::expect_map_end() {
  int c = skip_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return peek_error(syntax::kTrailingComma);
  if (c < 0) return peek_error(syntax::kEofObject);
  return peek_error(syntax::kTrailingCharacters);
}

Result<void> Reader::expect_seq_end() {
  int c = skip_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (skip_whitespace() == ']') return peek_error(syntax::kTrailingComma);
    return peek_error(syntax::kTrailingCharacters);
  }
  if (c < 0) return peek_error(syntax::kEofList);
  return peek_error(syntax::kTrailingCharacters);
}

Result<void> Reader::expect_end() {
  if (skip_whitespace() < 0) return {};
  return peek_error(syntax::kTrailingCharacters);
}

Result<void> Reader::skip_value() { return walk_value(false); }

Result<void> Reader::check_value() { return walk_value(true); }

Result<void> Reader::walk_value(bool check) {
  // One bit per open container: true for an object. A vector, not the call
  // stack, so that any depth fits (a 256 MiB line of "[" needs 32 MiB here).
  // A check spends the nesting budget, so its depth stays below 128.
  std::vector<bool> open;
  for (;;) {
    // A value starts here.
    int c = skip_whitespace();
    bool first = false;
    switch (c) {
      case '"':
        VORN_TRY(scan_string(nullptr, check));
        break;
      case 't':
        VORN_TRY(read_literal("true"));
        break;
      case 'f':
        VORN_TRY(read_literal("false"));
        break;
      case 'n':
        VORN_TRY(read_literal("null"));
        break;
      case '[':
      case '{':
        if (check) {
          VORN_TRY(enter());
        } else {
          eat();
        }
        open.push_back(c == '{');
        first = true;
        break;
      case -1:
        return peek_error(syntax::kEofValue);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (check) {
            VORN_TRY(read_number());
          } else {
            VORN_TRY(scan_number(nullptr));
          }
          break;
        }
        return peek_error(syntax::kExpectedValue);
    }
    // Close what ends here, then stop at the next value to skip.
    for (;;) {
      if (open.empty()) return {};
      if (open.back()) {
        VORN_ASSIGN(bool more, map_has_next_key(first));
        if (more) {
          VORN_TRY(scan_string(nullptr, check));
          VORN_TRY(expect_colon());
          break;
        }
      } else {
        VORN_ASSIGN(bool more, seq_has_next(first));
        if (more) break;
      }
      eat();  // the closing brace or bracket
      if (check) leave();
      open.pop_back();
      first = false;
    }
  }
}

Error Reader::peek_invalid_type(std::string_view expected) {
  std::string unexpected;
  int c = skip_whitespace();
  switch (c) {
    case 'n': {
      if (auto r = read_literal("null"); !r) return std::move(r).error();
      unexpected = kNullDescription;
      break;
    }
    case 't':
    case 'f': {
      bool b = c == 't';
      if (auto r = read_literal(b ? "true" : "false"); !r) return std::move(r).error();
      unexpected = describe_bool(b);
      break;
    }
    case '"': {
      std::string scratch;
      VORN_ASSIGN(auto r, read_string(scratch));
      unexpected = describe_string(r);
      break;
    }
    case '[':
      unexpected = kSequenceDescription;
      break;
    case '{':
      unexpected = kMapDescription;
      break;
    case -1:
      return peek_error(syntax::kEofValue);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        VORN_ASSIGN(auto r, read_number());
        unexpected = describe(r);
        break;
      }
      return peek_error(syntax::kExpectedValue);
  }
  return fix(invalid_type(unexpected, expected));
}

}  // namespace vorn::json
