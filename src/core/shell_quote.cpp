#include "core/shell_quote.hpp"

#include <algorithm>

namespace vorn {
namespace {

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
}

constexpr std::string_view kQuotedHome = "\"$HOME\"";

}  // namespace

std::string shell_quote(std::string_view word) {
  if (!word.empty() && word.front() != '=' &&
      std::all_of(word.begin(), word.end(), is_shell_safe)) {
    return std::string(word);
  }
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string remote_path_arg(std::string_view path) {
  if (path == "~") return std::string(kQuotedHome);
  if (path.substr(0, 2) == "~/") {
    return std::string(kQuotedHome) + "/" + shell_quote(path.substr(2));
  }
  return shell_quote(path);
}

}  // namespace vorn
