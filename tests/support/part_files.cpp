#include "support/part_files.hpp"

#include <algorithm>
#include <string>

namespace vorn::test {

namespace fs = std::filesystem;

bool is_part_file_of(std::string_view file_name, std::string_view name) {
  const std::string head = "." + std::string(name) + ".";
  constexpr std::string_view kTail = ".vorn-part";
  // (The name alone, without a tag, is how earlier builds named it.)
  if (file_name == "." + std::string(name) + std::string(kTail)) return true;
  return file_name.size() > head.size() + kTail.size() && file_name.starts_with(head) &&
         file_name.ends_with(kTail);
}

std::vector<fs::path> part_files_of(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (is_part_file_of(e.path().filename().string(), name)) out.push_back(e.path());
  }
  return out;
}

std::uintmax_t part_file_size(const fs::path& folder, std::string_view name) {
  std::uintmax_t largest = 0;
  for (const auto& p : part_files_of(folder, name)) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    if (!ec) largest = std::max(largest, n);
  }
  return largest;
}

}  // namespace vorn::test
