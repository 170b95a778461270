/*
 * Derives key bytes from a passphrase and a salt with bcrypt_pbkdf, the slow derivation used for
 * OpenSSH's encrypted private keys. The passphrase is hashed once with SHA-512, and the salt is
 * hashed together with a block counter. Both digests key a fresh Blowfish state, which encrypts a
 * fixed text into a 32-byte block. Further rounds feed each block back in as the next salt and XOR
 * the results together, and the bytes of the finished blocks are then interleaved over the output.
 * Byte order, wrapping and step order all decide the result, so a change to any of them yields
 * keys that no longer open existing files.
 */
#include "engine/keys/bcrypt_pbkdf.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <openssl/sha.h>

#include "core/secure_memory.hpp"
#include "engine/keys/blowfish_tables.hpp"

namespace vorn {
namespace {

// Blowfish with the "expensive key schedule" of bcrypt, as OpenBSD's
// bcrypt_pbkdf uses it: only the pieces that derivation needs.
struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  // Each object starts from the fixed initial tables, so nothing carries over from one hash to the
  // next.
  Blowfish() {
    std::memcpy(p, blowfish::kInitP, sizeof p);
    std::memcpy(s, blowfish::kInitS, sizeof s);
  }
  // The tables depend on the passphrase once keyed, so they are cleared when the object goes.
  ~Blowfish() { secure_wipe(this, sizeof *this); }

  std::uint32_t f(std::uint32_t x) const {
    // The four bytes of x, highest first, each pick a word from their own box. The sums wrap at 32
    // bits, and the order of add, XOR, add is part of the cipher.
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    std::uint32_t l = xl ^ p[0];
    std::uint32_t r = xr;
    // Each pass does two of the sixteen rounds with the halves in swapped roles, which saves
    // exchanging them. The crossed assignment after the loop puts them back in the cipher's output
    // order.
    for (int i = 1; i <= 16; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    xl = r ^ p[17];
    xr = l;
  }

  // The next 4 bytes of `data` as a big-endian word, wrapping at its end.
  static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      // `pos` carries over between calls, so successive words continue through the data. The data
      // must not be empty, or the read after this reset would be out of bounds.
      if (pos >= data.size()) pos = 0;
      w = (w << 8) | data[pos++];
    }
    return w;
  }

  void mix_key(std::span<const std::uint8_t> key) {
    std::size_t pos = 0;
    // The 18 subkeys take 72 bytes, so a 64-byte digest wraps and its first 8 bytes are used again
    // for the last two.
    for (auto& sub : p) sub ^= stream_word(key, pos);
  }

  // Re-encrypts the whole state; with `data` its words are folded in first.
  void rekey(std::span<const std::uint8_t> data) {
    std::size_t pos = 0;
    std::uint32_t l = 0, r = 0;
    // l and r run on from pair to pair, and encipher already uses the entries replaced so far.
    // Each of the 521 steps (18 + 1024 words, two at a time) thus depends on the ones before it,
    // and the order can't change.
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
      if (!data.empty()) {
        l ^= stream_word(data, pos);
        r ^= stream_word(data, pos);
      }
      encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s) {
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
    }
  }

  void expand_state(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    mix_key(key);
    rekey(data);
  }

  void expand0_state(std::span<const std::uint8_t> key) {
    mix_key(key);
    rekey({});
  }
};

constexpr std::size_t kHashSize = 32;

void bcrypt_hash(const std::uint8_t* sha2pass, const std::uint8_t* sha2salt, std::uint8_t* out) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  std::span<const std::uint8_t> pass(sha2pass, SHA512_DIGEST_LENGTH);
  std::span<const std::uint8_t> salt(sha2salt, SHA512_DIGEST_LENGTH);

  Blowfish bf;
  bf.expand_state(salt, pass);
  // This is where the time goes: with the first expansion, each hash rebuilds the whole state 129
  // times. Salt comes before passphrase in each pass.
  for (int i = 0; i < 64; ++i) {
    bf.expand0_state(salt);
    bf.expand0_state(pass);
  }

  std::uint32_t cdata[kHashSize / 4];
  std::size_t pos = 0;
  // The length is kHashSize, not the array's size, so the terminating zero is left out.
  std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), kHashSize);
  for (auto& w : cdata) w = Blowfish::stream_word(magic, pos);
  // The text is four separate 8-byte blocks, each encrypted 64 times in place.
  for (int i = 0; i < 64; ++i) {
    for (std::size_t b = 0; b < kHashSize / 4; b += 2) bf.encipher(cdata[b], cdata[b + 1]);
  }
  // Words leave little-endian: that is what OpenSSH's files were made with.
  for (std::size_t i = 0; i < kHashSize / 4; ++i) {
    out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
  }
  secure_wipe(cdata, sizeof cdata);
}

}  // namespace

bool bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> out) {
  // Refused input leaves `out` untouched. The limit is 32 * 32 = 1024 bytes, which keeps the
  // stride at 32 or less.
  if (rounds < 1 || salt.empty() || out.empty() || out.size() > kHashSize * kHashSize) {
    return false;
  }
  // Output bytes are spread over the blocks (stride) so that every block's
  // work is needed for every part of the key.
  const std::size_t stride = (out.size() + kHashSize - 1) / kHashSize;
  // For 48 bytes the stride is 2 and the amount 24: the first block fills offsets 0, 2, ... 46 and
  // the second 1, 3, ... 47.
  std::size_t amount = (out.size() + stride - 1) / stride;

  std::uint8_t sha2pass[SHA512_DIGEST_LENGTH];
  std::uint8_t sha2salt[SHA512_DIGEST_LENGTH];
  std::uint8_t block[kHashSize];
  std::uint8_t acc[kHashSize];
  SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), sha2pass);

  // Four bytes are added after the salt for the block number, written big-endian and counted from
  // 1, so each block gets its own salt.
  std::vector<std::uint8_t> count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);
  std::size_t remaining = out.size();
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    count_salt[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
    count_salt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    count_salt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    count_salt[salt.size() + 3] = static_cast<std::uint8_t>(count);
    SHA512(count_salt.data(), count_salt.size(), sha2salt);
    bcrypt_hash(sha2pass, sha2salt, block);
    std::memcpy(acc, block, sizeof acc);
    // The first round was done above, so rounds == 1 skips this loop. Later rounds take the hash
    // of the previous block as salt, not of the running XOR in `acc`.
    for (std::uint32_t r = 1; r < rounds; ++r) {
      SHA512(block, sizeof block, sha2salt);
      bcrypt_hash(sha2pass, sha2salt, block);
      for (std::size_t j = 0; j < sizeof acc; ++j) acc[j] ^= block[j];
    }
    amount = std::min(amount, remaining);
    std::size_t i = 0;
    for (; i < amount; ++i) {
      const std::size_t dest = i * stride + (count - 1);
      // Uneven lengths end here: for 67 bytes the stride is 3 and the amount 23, and the second
      // block stops at offset 67 after 22 bytes.
      if (dest >= out.size()) break;
      out[dest] = acc[i];
    }
    // Only the bytes really written are counted, so the blocks go on until the output is full: 23
    // + 22 + 22 for 67 bytes.
    remaining -= i;
  }
  secure_wipe(sha2pass, sizeof sha2pass);
  secure_wipe(sha2salt, sizeof sha2salt);
  secure_wipe(block, sizeof block);
  secure_wipe(acc, sizeof acc);
  return true;
}

}  // namespace vorn
