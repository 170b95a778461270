#include "store/ssh_tokens.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "store/ssh_config.hpp"
#include "store/user_env.hpp"

namespace vorn {

std::string expand_ssh_tokens(std::string_view text, const TokenValues& v) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char t = text[++i];
    switch (t) {
      case 'd':
        out += utf8_lossy(home_folder().value_or(""));
        break;
      case 'h':
        out += v.host;
        break;
      case 'n':
        out += v.name;
        break;
      case 'p':
        out += fmt::format("{}", v.port);
        break;
      case 'r':
        out += v.remote_user;
        break;
      case 'u':
        out += default_local_user();
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += t;
    }
  }
  return out;
}

namespace {

struct AlgorithmExpression {
  char op = 0;  // '+', '-', '^', or 0 for a replacing list
  std::vector<std::string> items;
};

Result<AlgorithmExpression> parse_algorithm_expression(std::string_view expression) {
  AlgorithmExpression e;
  std::string_view list = expression;
  if (!list.empty() && (list[0] == '+' || list[0] == '-' || list[0] == '^')) {
    e.op = list[0];
    list.remove_prefix(1);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    e.items.emplace_back(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (const auto& item : e.items) {
    if (item.empty() || has_white_space(item)) {
      return make_error(ErrorCode::kUsage, "invalid algorithm expression '{}'", expression);
    }
  }
  return e;
}

}  // namespace

Result<void> check_algorithm_expression(std::string_view expression) {
  VORN_TRY(parse_algorithm_expression(expression));
  return {};
}

Result<std::vector<std::string>> apply_algorithm_expression(
    const std::vector<std::string>& defaults, std::string_view expression,
    const std::vector<std::string>& supported) {
  VORN_ASSIGN(AlgorithmExpression parsed, parse_algorithm_expression(expression));
  const char op = parsed.op;
  const std::vector<std::string>& items = parsed.items;
  std::vector<std::string> result;
  auto add_items = [&]() -> Result<void> {
    for (const auto& item : items) {
      if (std::find(supported.begin(), supported.end(), item) == supported.end()) {
        return make_error(ErrorCode::kUsage, "unsupported algorithm '{}'", item);
      }
      if (std::find(result.begin(), result.end(), item) == result.end()) result.push_back(item);
    }
    return {};
  };
  switch (op) {
    case '+':
      result = defaults;
      VORN_TRY(add_items());
      break;
    case '-':
      for (const auto& name : defaults) {
        const bool removed = std::any_of(items.begin(), items.end(), [&](const std::string& p) {
          return glob_match(p, name, false);
        });
        if (!removed) result.push_back(name);
      }
      break;
    case '^':
      VORN_TRY(add_items());
      for (const auto& name : defaults) {
        if (std::find(result.begin(), result.end(), name) == result.end()) result.push_back(name);
      }
      break;
    default:
      VORN_TRY(add_items());
  }
  if (result.empty()) return Error::usage("algorithm expression leaves no usable algorithms");
  return result;
}

bool path_entry_matches(std::string_view entry, std::string_view folder) {
  auto normalise = [](std::string_view s) {
    s = trim_white_space(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    // Folder names on this system are bytes: case differs between folders and a
    // backslash is part of a name, so only trailing '/' is dropped.
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  };
  const std::string e = normalise(entry);
  return !e.empty() && e == normalise(folder);
}

bool optional_path_equals(const std::optional<std::string>& path, std::string_view folder) {
  if (!path) return false;
  const std::filesystem::path p(*path);
  if (!p.has_parent_path() || p.parent_path() == p) return false;
  return path_entry_matches(p.parent_path().string(), folder);
}

}  // namespace vorn
