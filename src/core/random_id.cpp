#include "core/random_id.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace vorn {

std::string random_id(std::size_t n) {
  static_assert(kIdAlphabet.size() == 32);
  std::string id;
  if (n == 0) return id;
  std::vector<std::uint32_t> words(n);
  // OpenSSL's generator is a per-thread DRBG seeded from the system random source.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()),
                 static_cast<int>(words.size() * sizeof(std::uint32_t))) != 1) {
    // Without randomness no token or id can be trusted; there is no safe fallback.
    std::fputs("vorn: the system random source failed\n", stderr);
    std::abort();
  }
  id.reserve(n);
  for (std::uint32_t w : words) id.push_back(kIdAlphabet[w >> 27]);
  return id;
}

}  // namespace vorn
