#pragma once
// A real temporary folder for a test, removed with everything in it when the
// test ends, also after a failed assertion.

#include <filesystem>
#include <string>

namespace vorn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
/// Replaces a file's content (plain write, for fixtures).
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace vorn::test
