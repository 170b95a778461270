#pragma once
// SFTP version 3 on the wire: packet types, status codes, attributes, and the
// big-endian building and reading of packet bodies. Pure functions, no I/O.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::sftp {

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

/// "Ok", "Eof", "No such file", ... for codes 0 to 8; "Unknown status {}" beyond.
std::string status_name(std::uint32_t code);

/// Attribute flags of version 3.
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrAcModTime = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string> user;  // never filled by version 3 itself
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
};

/// Appends big-endian fields to a packet body.
class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& str(std::string_view s);
  Writer& attrs(const Attrs& a);
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

/// Reads big-endian fields; any read past the end sets `failed` and yields zeros.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  /// A string's bytes where they lie: valid while the data read is.
  std::string_view str_view();
  Attrs attrs();
  bool failed() const { return failed_; }
  std::size_t left() const { return data_.size() - pos_; }

 private:
  bool need(std::size_t n);
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

/// Why a packet whose length field reads `len` is refused when `limit` bytes are the
/// most accepted: "Bad message: ..."; none when it is not.
std::optional<std::string> bad_packet_length(std::uint32_t len, std::uint64_t limit);

/// The server's replies taken apart as the bytes of its stream arrive, in pieces of
/// any size: each reply's head (length, type, request id), then its body.
class ReplyFramer {
 public:
  /// Takes `bytes`: `on_head(type, id, body_size)` once a reply's head is whole,
  /// `on_body(piece)` for each piece of its body, `on_end()` after its last byte (also
  /// for an empty body). The refusal of a reply's length or of a reply too short to
  /// carry an id; nothing is taken after it.
  template <class OnHead, class OnBody, class OnEnd>
  std::optional<std::string> feed(std::string_view bytes, std::uint64_t limit, OnHead&& on_head,
                                  OnBody&& on_body, OnEnd&& on_end) {
    while (!bytes.empty()) {
      if (head_len_ < sizeof head_) {
        const std::size_t want = (head_len_ < 4 ? 4 : sizeof head_) - head_len_;
        const std::size_t n = std::min(want, bytes.size());
        for (std::size_t i = 0; i < n; ++i)
          head_[head_len_ + i] = static_cast<std::uint8_t>(bytes[i]);
        head_len_ += n;
        bytes.remove_prefix(n);
        if (head_len_ == 4) {
          const std::uint32_t len = be32(head_);
          if (auto bad = bad_packet_length(len, limit)) return bad;
          if (len < 5) return std::string("Bad message: a reply without a request id");
          body_left_ = len - 5;
        }
        if (head_len_ == sizeof head_) {
          on_head(head_[4], be32(head_ + 5), body_left_);
          if (body_left_ == 0) {
            head_len_ = 0;
            on_end();
          }
        }
        continue;
      }
      const std::size_t n = std::min(body_left_, bytes.size());
      on_body(bytes.substr(0, n));
      body_left_ -= n;
      bytes.remove_prefix(n);
      if (body_left_ == 0) {
        head_len_ = 0;
        on_end();
      }
    }
    return std::nullopt;
  }

 private:
  static std::uint32_t be32(const std::uint8_t* b) {
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
  }
  std::uint8_t head_[9] = {};
  std::size_t head_len_ = 0;
  std::size_t body_left_ = 0;
};

}  // namespace vorn::sftp
