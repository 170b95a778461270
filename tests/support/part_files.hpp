#pragma once
// A copy's part files as the tests look for them: "." + the destination's name + "." +
// a tag + ".vorn-part" beside the destination.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vorn::test {

/// Whether `file_name` is a part file of a destination named `name` (with a tag or, as
/// earlier builds named it, without).
bool is_part_file_of(std::string_view file_name, std::string_view name);

/// The part files of `name` in `folder`, in no order.
std::vector<std::filesystem::path> part_files_of(const std::filesystem::path& folder,
                                                 std::string_view name);

/// The size of the largest part file of `name` in `folder`; 0 when there is none.
std::uintmax_t part_file_size(const std::filesystem::path& folder, std::string_view name);

}  // namespace vorn::test
