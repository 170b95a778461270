/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory and
 * incrementally for a file, so that memory use does not grow with the file.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "os/file.hpp"

namespace vorn {

Sha256 sha256(std::string_view bytes) {
  Sha256 d{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Result<Sha256> sha256_file(const std::string& path) {
  std::error_code ec;
  os::File f = os::File::open_read(path, ec);
  if (ec) return Error::from_io(ec.value());
  // Owned here so that the error return inside the loop frees it too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (std::uint64_t off = 0;;) {
    std::size_t n = f.read_at(off, buf.data(), buf.size(), ec);
    if (ec) return Error::from_io(ec.value());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // Advances by the bytes actually read, so a short read leaves no gap: 70000 bytes can arrive
    // as 65536, then 4464, then 0, which ends the loop.
    off += n;
  }
  Sha256 d{};
  EVP_DigestFinal_ex(ctx.get(), d.data(), nullptr);
  return d;
}

}  // namespace vorn
