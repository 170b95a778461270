#include "os/current_process.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vorn::os {
namespace {

TEST(CurrentProcess, ExecutablePathIsThisTestBinary) {
  std::error_code ec;
  const std::string path = executable_path(ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(std::filesystem::path(path).filename(), "os_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(current_pid(), static_cast<unsigned>(::getpid()));
}

}  // namespace
}  // namespace vorn::os
