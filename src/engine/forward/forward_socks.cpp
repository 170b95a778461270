// The server side of SOCKS 4, 4a and 5 for dynamic forwards: no authentication,
// CONNECT only. Reads take exactly the bytes of each field, so whatever the client
// sends after its request stays in the stream and is carried by the copy.

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/utf8.hpp"
#include "engine/forward/forward_tasks.hpp"

namespace vorn {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Longest SOCKS4 user id or 4a host name taken; a longer one is refused whole.
constexpr std::size_t kMaxCStringBytes = 256;

constexpr std::array<std::uint8_t, 2> kMethodChosen{0x05, 0x00};
constexpr std::array<std::uint8_t, 2> kNoAcceptableMethod{0x05, 0xFF};
constexpr std::array<std::uint8_t, 10> kCommandNotSupported{0x05, 0x07, 0x00, 0x01, 0,
                                                            0,    0,    0,    0,    0};
constexpr std::array<std::uint8_t, 10> kSocks5Success{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kSocks5Refused{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kSocks4Granted{0x00, 0x5A, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kSocks4Rejected{0x00, 0x5B, 0, 0, 0, 0, 0, 0};

// A read error as the failure texts word it. Short fields and numbers say
// "unexpected end of file" at an early end, fixed-length fields "early eof".
enum class FieldKind { kNumber, kFixed };

struct SocksStream {
  tcp::socket& stream;
  std::string client;  // as failure texts name it

  Error failure(std::string_view text) const {
    return Error::io(fmt::format("socks client {}: {}", client, text));
  }
  Error read_failure(const std::error_code& ec, FieldKind kind) const {
    if (ec == asio::error::eof) {
      return failure(kind == FieldKind::kNumber ? "unexpected end of file" : "early eof");
    }
    return failure(io_error_text(ec));
  }

  asio::awaitable<Result<void>> read(void* data, std::size_t n, FieldKind kind) {
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(data, n), kAsTuple);
    if (ec) co_return read_failure(ec, kind);
    (void)got;
    co_return ok_result();
  }
  asio::awaitable<Result<std::uint8_t>> byte() {
    std::uint8_t b = 0;
    VORN_CO_TRY(co_await read(&b, 1, FieldKind::kNumber));
    co_return b;
  }
  asio::awaitable<Result<std::uint16_t>> port() {
    std::uint8_t b[2] = {0, 0};
    VORN_CO_TRY(co_await read(b, 2, FieldKind::kNumber));
    co_return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  }
  // Errors of a reply written before a named failure do not matter: the failure does.
  template <std::size_t N>
  asio::awaitable<Result<void>> write(const std::array<std::uint8_t, N>& bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kAsTuple);
    if (ec) co_return failure(io_error_text(ec));
    if (n != N) co_return failure("write zero");
    co_return ok_result();
  }
  // One NUL-terminated field (SOCKS4 user id, 4a host name). `overlong` is set
  // when the field holds more than 256 bytes; the rest is still read to its end,
  // so the request can be refused rather than misread.
  asio::awaitable<Result<std::string>> cstring(bool& overlong) {
    std::string field;
    for (;;) {
      std::uint8_t b = 0;
      VORN_CO_TRY(co_await read(&b, 1, FieldKind::kNumber));
      if (b == 0) break;
      if (field.size() == kMaxCStringBytes) {
        overlong = true;
        continue;
      }
      field.push_back(static_cast<char>(b));
    }
    co_return utf8_lossy(field);
  }
};

std::string dotted(const std::uint8_t a[4]) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

asio::awaitable<Result<SocksRequest>> socks4(SocksStream& s) {
  VORN_CO_ASSIGN(std::uint8_t command, co_await s.byte());
  VORN_CO_ASSIGN(std::uint16_t port, co_await s.port());
  std::uint8_t addr[4] = {0, 0, 0, 0};
  VORN_CO_TRY(co_await s.read(addr, 4, FieldKind::kFixed));
  bool overlong = false;
  VORN_CO_TRY(co_await s.cstring(overlong));  // the user id, unused
  SocksRequest request{dotted(addr), port, true};
  if (addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] != 0) {
    bool name_overlong = false;
    VORN_CO_ASSIGN(request.host, co_await s.cstring(name_overlong));
    if (name_overlong) {
      (void)co_await s.write(kSocks4Rejected);
      co_return s.failure("host name longer than 256 bytes");
    }
  }
  if (overlong) {
    (void)co_await s.write(kSocks4Rejected);
    co_return s.failure("user id longer than 256 bytes");
  }
  if (command != 1) {
    (void)co_await s.write(kSocks4Rejected);
    co_return s.failure("only CONNECT is supported");
  }
  co_return request;
}

asio::awaitable<Result<SocksRequest>> socks5(SocksStream& s) {
  VORN_CO_ASSIGN(std::uint8_t count, co_await s.byte());
  std::string methods(count, '\0');
  if (count > 0) VORN_CO_TRY(co_await s.read(methods.data(), count, FieldKind::kFixed));
  if (methods.find('\0') == std::string::npos) {
    (void)co_await s.write(kNoAcceptableMethod);
    co_return Error::io(
        fmt::format("socks client {} offered no 'no authentication' method", s.client));
  }
  VORN_CO_TRY(co_await s.write(kMethodChosen));
  std::uint8_t header[4] = {0, 0, 0, 0};  // version, command, reserved, address type
  VORN_CO_TRY(co_await s.read(header, 4, FieldKind::kFixed));
  if (header[1] != 1) {
    (void)co_await s.write(kCommandNotSupported);
    co_return s.failure("only CONNECT is supported");
  }
  SocksRequest request;
  switch (header[3]) {
    case 1: {
      std::uint8_t addr[4] = {0, 0, 0, 0};
      VORN_CO_TRY(co_await s.read(addr, 4, FieldKind::kFixed));
      request.host = dotted(addr);
      break;
    }
    case 3: {
      VORN_CO_ASSIGN(std::uint8_t length, co_await s.byte());
      std::string name(length, '\0');
      if (length > 0) VORN_CO_TRY(co_await s.read(name.data(), length, FieldKind::kFixed));
      request.host = utf8_lossy(name);
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type addr{};
      VORN_CO_TRY(co_await s.read(addr.data(), addr.size(), FieldKind::kFixed));
      request.host = asio::ip::address_v6(addr).to_string();
      break;
    }
    default:
      co_return s.failure(fmt::format("bad address type {}", header[3]));
  }
  VORN_CO_ASSIGN(request.port, co_await s.port());
  // The SSH library passes names on as C strings: a NUL would cut the name and
  // send the channel to another host.
  if (request.host.find('\0') != std::string::npos) {
    (void)co_await s.write(kSocks5Refused);
    co_return s.failure("host name holds a NUL byte");
  }
  co_return request;
}

}  // namespace

asio::awaitable<Result<SocksRequest>> socks_handshake(tcp::socket& stream,
                                                      const tcp::endpoint& client) {
  SocksStream s{stream, client_text(client)};
  VORN_CO_ASSIGN(std::uint8_t version, co_await s.byte());
  if (version == 4) co_return co_await socks4(s);
  if (version == 5) co_return co_await socks5(s);
  co_return s.failure(fmt::format("unsupported SOCKS version {}", version));
}

asio::awaitable<Result<void>> socks_reply(tcp::socket& stream, const tcp::endpoint& client,
                                          bool socks4, bool granted) {
  SocksStream s{stream, client_text(client)};
  if (socks4) co_return co_await s.write(granted ? kSocks4Granted : kSocks4Rejected);
  co_return co_await s.write(granted ? kSocks5Success : kSocks5Refused);
}

}  // namespace vorn
