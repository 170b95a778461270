#include "engine/keys/key_files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/keys/openssh_key_file.hpp"
#include "engine/keys/ppk.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// Key and certificate files are a few KiB; a larger file is no key file and
// is not read whole into memory.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;

// Reads at most `limit` bytes (all of the file when 0).
Result<std::string, KeyError> read_bytes(const std::filesystem::path& path, std::size_t limit) {
  using R = Result<std::string, KeyError>;
  // A FIFO or device in place of a key file is refused without holding the thread
  // waiting for a writer.
  std::error_code ec;
  os::File file = os::File::open_read(path.string(), ec);
  if (ec) return R(KeyError{os_error_text(ec.value())});
  const int fd = file.fd();
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t want = limit == 0 ? sizeof buf : std::min(sizeof buf, limit - out.size());
    if (want == 0) break;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R(KeyError{os_error_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxKeyFileSize) {
      secure_wipe(out);
      return R(KeyError{"the file is too large for a key file"});
    }
    if (limit != 0) break;  // one read, as the sniff asks
  }
  return out;
}

}  // namespace

Result<std::string, KeyError> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_bytes(path, 0);
  if (bytes.ok() && !is_valid_utf8(*bytes)) {
    secure_wipe(*bytes);
    return Result<std::string, KeyError>(KeyError{"the file is not UTF-8 text"});
  }
  return bytes;
}

KeyResult load_private_key_file(const std::filesystem::path& path,
                                std::optional<std::string_view> passphrase) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return KeyResult(std::move(text).error());
  KeyResult key = decode_private_key(*text, passphrase);
  secure_wipe(*text);
  return key;
}

bool key_file_is_encrypted(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return false;
  bool encrypted = false;
  if (auto ppk = ppk_is_encrypted(*text)) {
    encrypted = *ppk;
  } else if (auto header = read_openssh_key_header(*text)) {
    encrypted = header->cipher != "none";
  } else {
    encrypted = pem_is_encrypted(*text);
  }
  secure_wipe(*text);
  return encrypted;
}

bool looks_like_private_key(const std::filesystem::path& path) {
  auto head = read_bytes(path, 64);
  // Invalid UTF-8 would only be replaced; the ASCII marker is found either way.
  return head.ok() && head->find("PRIVATE KEY") != std::string::npos;
}

std::optional<SshKey> find_certificate(
    const std::filesystem::path& key_path,
    const std::optional<std::filesystem::path>& certificate_path) {
  const std::filesystem::path candidate =
      certificate_path ? *certificate_path : std::filesystem::path(key_path.string() + "-cert.pub");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::status(candidate, ec)) || ec) {
    return std::nullopt;
  }
  auto text = read_utf8_file(candidate);
  if (!text.ok()) return std::nullopt;
  auto cert = parse_certificate_line(*text);
  if (!cert.ok()) return std::nullopt;
  return *cert;
}

}  // namespace vorn
