#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorn::test {

std::unique_ptr<SmallDisk> SmallDisk::mount_at(std::unique_ptr<SmallDisk> disk, std::uint64_t bytes,
                                               std::string* why) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("vorn-test", disk->at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    *why = std::string("mount tmpfs: ") + std::strerror(errno);
    return nullptr;
  }
  disk->mounted_ = true;
  return disk;
}

std::unique_ptr<SmallDisk> SmallDisk::mount(std::uint64_t bytes, std::string* why) {
  std::unique_ptr<SmallDisk> disk(new SmallDisk());
  disk->dir_ = std::make_unique<TempDir>();
  disk->at_ = disk->dir_->path();
  return mount_at(std::move(disk), bytes, why);
}

std::unique_ptr<SmallDisk> SmallDisk::mount_on(const std::filesystem::path& at, std::uint64_t bytes,
                                               uid_t uid, gid_t gid, std::string* why) {
  std::unique_ptr<SmallDisk> disk(new SmallDisk());
  disk->at_ = at;
  disk = mount_at(std::move(disk), bytes, why);
  if (disk && ::chown(at.c_str(), uid, gid) != 0) {
    *why = std::string("chown: ") + std::strerror(errno);
    return nullptr;
  }
  return disk;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const std::string filler = (at_ / "filler").string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(4096, 'f');
  // Whole blocks, then single bytes: no byte is left for anyone else.
  for (std::size_t chunk : {block.size(), std::size_t{1}}) {
    while (::write(fd, block.data(), chunk) > 0) {
    }
  }
  ::close(fd);
}

void SmallDisk::free_up() { ::unlink((at_ / "filler").c_str()); }

}  // namespace vorn::test
