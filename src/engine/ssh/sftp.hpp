#pragma once
// Our SFTP version 3 client on a session channel. Requests carry ids and may be many
// in flight; one reader task takes the replies off the channel and hands each to the
// request that waits for it. Every request ends with its reply, the stream's failure or
// the client's request time-out.
//
// The packet layer is generic: `request` sends any packet type with its body after the
// id and returns the reply's type and body. The typed calls below are thin layers on it;
// further operations (OPEN, READ, WRITE, ...) are added the same way.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/ssh/channel.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/sftp_wire.hpp"

namespace vorn {

/// An SFTP failure as users read it inside vorn's messages: a status name and the
/// server's message ("No such file: ..."), "I/O: {}", "Timeout", "Limit exceeded: {}",
/// "Unexpected packet", or the client's own description of a protocol violation.
struct SftpError {
  std::string text;
  std::optional<std::uint32_t> status;  // the status code of a STATUS reply
};

template <class T>
using SftpResult = Result<T, SftpError>;

/// The client's own settings; the server's limits are adopted over them when offered.
struct SftpOptions {
  std::chrono::milliseconds request_timeout{60000};
  std::uint64_t max_packet = 262144;           // what we send
  std::uint64_t max_incoming = 262144 + 1024;  // a longer reply is refused
  std::uint64_t max_read = 65536;
  std::uint64_t max_write = 65536;
};

/// The server's limits from limits@openssh.com; 0 means none.
struct SftpLimits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_open_handles = 0;
};

/// A filesystem as statvfs@openssh.com describes it (the fields of statvfs(3)).
struct SftpFsStats {
  std::uint64_t bsize = 0;
  std::uint64_t frsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;  // free blocks for a user who is not root
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  std::uint64_t favail = 0;  // free inodes for a user who is not root
  std::uint64_t fsid = 0;
  std::uint64_t flag = 0;  // kSftpFsReadOnly, ...
  std::uint64_t namemax = 0;
};
inline constexpr std::uint64_t kSftpFsReadOnly = 0x1;

/// A reply: its type and the body after the request id.
struct SftpReply {
  std::uint8_t type = 0;
  std::string body;
};

/// One directory member: its name (the server's bytes, which need not be UTF-8), the
/// server's long form (as UTF-8, U+FFFD for invalid sequences) and the attributes.
struct SftpName {
  std::string name;
  std::string longname;
  sftp::Attrs attrs;
};

struct SftpCore;

/// A request on its way: its id and the slot its reply lands in. Waiting for it is
/// optional: a reply nobody waits for is dropped by the reader.
struct SftpSent {
  std::uint32_t id = 0;
  std::shared_ptr<void> slot;
};

/// A request not yet sent: its packet type and the body after its id.
struct SftpRequest {
  std::uint8_t type = 0;
  std::string body;
  /// Follows `body` in the packet (a WRITE's data after `write_head`); copied into the
  /// packet before the send first suspends, so it need only live until then.
  std::string_view tail{};
};

/// OPEN flags of version 3.
inline constexpr std::uint32_t kSftpRead = 0x1;
inline constexpr std::uint32_t kSftpWrite = 0x2;
inline constexpr std::uint32_t kSftpCreate = 0x8;
inline constexpr std::uint32_t kSftpTruncate = 0x10;
/// With kSftpCreate: the open fails when the file exists.
inline constexpr std::uint32_t kSftpExclusive = 0x20;

class SftpClient {
 public:
  /// Sends INIT 3 on `channel` (the sftp subsystem already requested), reads VERSION,
  /// notes its extensions and, when limits@openssh.com "1" is offered, adopts the
  /// server's limits. Starts the reader task. With `watched` (the connection under
  /// the channel), a server that says nothing for its stall limit while replies are
  /// awaited gives the connection up, and every request fails with the connection
  /// closed and the stall as its cause.
  static asio::awaitable<SftpResult<std::unique_ptr<SftpClient>>> start(
      Channel channel, SftpOptions options = {}, std::shared_ptr<SshConn> watched = nullptr);
  ~SftpClient();  // ends the reader and closes the channel
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  /// One request of `type` with `body` after its id; its reply. A reply longer than
  /// allowed or malformed ends the session for every request.
  asio::awaitable<SftpResult<SftpReply>> request(std::uint8_t type, std::string body);

  /// The two halves of `request`, for callers that keep several requests in flight:
  /// `send` writes the packet, `wait_reply` waits (with the time-out) for its answer.
  /// `tail` follows `body` in the packet, as in `SftpRequest`.
  asio::awaitable<SftpResult<SftpSent>> send(std::uint8_t type, std::string body,
                                             std::string_view tail = {});
  asio::awaitable<SftpResult<SftpReply>> wait_reply(SftpSent sent);
  /// Waits until `sent` is answered (or has failed) without taking its reply, which
  /// `wait_reply` then returns at once. Fails only when the wait is cancelled.
  asio::awaitable<SftpResult<void>> wait_answered(const SftpSent& sent);
  /// Several requests in one write to the channel, so that they travel together: their
  /// tickets in the same order. A failure fails all of them.
  asio::awaitable<SftpResult<std::vector<SftpSent>>> send_batch(std::vector<SftpRequest> requests);

  /// A STATUS reply as a result: Ok is success, any other code its error.
  static SftpResult<void> status_result(const SftpReply& reply);

  asio::awaitable<SftpResult<std::string>> opendir(std::string path);
  /// The next names, or none at the end of the directory.
  asio::awaitable<SftpResult<std::optional<std::vector<SftpName>>>> readdir(std::string handle);
  /// A READDIR's reply: its names, or none at the end of the directory (for READDIRs
  /// sent through `send`).
  static SftpResult<std::optional<std::vector<SftpName>>> readdir_result(const SftpReply& reply);
  /// The replies of the typed calls, taken apart (a STATUS in their place is its error):
  /// a HANDLE's handle, an ATTRS's attributes, the first name of a NAME (REALPATH,
  /// READLINK).
  static SftpResult<std::string> handle_result(const SftpReply& reply);
  static SftpResult<sftp::Attrs> attrs_result(const SftpReply& reply);
  static SftpResult<std::string> first_name_result(const SftpReply& reply);
  /// A READ's reply for `asked` bytes: the data, where it lies in the reply's body, or
  /// none at the end of the file.
  static SftpResult<std::optional<std::string_view>> data_result(const SftpReply& reply,
                                                                 std::uint32_t asked);
  /// The server's VERSION packet (its type first): the version it speaks, and its
  /// extensions added to `extensions`.
  static SftpResult<std::uint32_t> version_result(std::string_view packet,
                                                  std::map<std::string, std::string>& extensions);
  /// The body of a limits@openssh.com reply.
  static SftpResult<SftpLimits> limits_result(std::string_view body);
  asio::awaitable<SftpResult<void>> close_handle(std::string handle);
  /// OPEN with `pflags` and `attrs`; the handle counts against the server's handle limit
  /// until `close_handle`.
  asio::awaitable<SftpResult<std::string>> open(std::string path, std::uint32_t pflags,
                                                sftp::Attrs attrs);
  asio::awaitable<SftpResult<void>> remove(std::string path);
  asio::awaitable<SftpResult<void>> mkdir(std::string path);
  asio::awaitable<SftpResult<void>> rename(std::string from, std::string to);
  /// posix-rename@openssh.com: replaces `to` atomically.
  asio::awaitable<SftpResult<void>> posix_rename(std::string from, std::string to);
  asio::awaitable<SftpResult<void>> setstat(std::string path, sftp::Attrs attrs);
  /// The first name of a REALPATH or READLINK reply.
  asio::awaitable<SftpResult<std::string>> realpath(std::string path);
  asio::awaitable<SftpResult<std::string>> readlink(std::string path);
  /// The request bodies of the data calls, for pipelined use with `send`.
  static std::string read_body(std::string_view handle, std::uint64_t offset, std::uint32_t len);
  static std::string write_body(std::string_view handle, std::uint64_t offset,
                                std::string_view data);
  /// A WRITE's body up to its data: sent with the `len` bytes of data as the tail, which
  /// copies them once, straight into the packet.
  static std::string write_head(std::string_view handle, std::uint64_t offset, std::uint32_t len);
  static std::string path_body(std::string_view path, const sftp::Attrs* attrs = nullptr);
  /// Bytes asked per READ and sent per WRITE: the server's announced limit capped at
  /// 128 KiB, or 32 KiB when the server announces none.
  std::uint32_t read_chunk() const;
  std::uint32_t write_chunk() const;
  asio::awaitable<SftpResult<sftp::Attrs>> lstat(std::string path);
  asio::awaitable<SftpResult<sftp::Attrs>> stat(std::string path);
  /// An extended request (name, then `body`); its EXTENDED_REPLY body.
  asio::awaitable<SftpResult<std::string>> extended(std::string name, std::string body);
  /// statvfs@openssh.com of the filesystem holding `path`; "Operation unsupported" when
  /// the server does not offer it.
  asio::awaitable<SftpResult<SftpFsStats>> statvfs(std::string path);
  /// The body of a statvfs@openssh.com reply.
  static SftpResult<SftpFsStats> fs_stats_result(std::string_view body);

  /// Ends the session: closes the channel and fails what still waits.
  asio::awaitable<void> close();

  /// Extensions the server named in VERSION, with their versions.
  const std::map<std::string, std::string>& extensions() const;
  bool has_extension(std::string_view name, std::string_view version) const;
  const SftpLimits& limits() const;
  std::size_t open_handles() const;
  /// The connection under the session has ended (the server dropped it, or it stopped
  /// answering keepalives). Safe from any thread.
  bool connection_closed() const;
  /// Counts one handle less: for a CLOSE sent through `send` rather than `close_handle`.
  void forget_handle();
  /// Takes back a reply's body the caller is done with, so that a later packet reuses
  /// its memory (a bulk reader's 128 KiB replies).
  void recycle(std::string body);
  std::uint32_t server_version() const;
  /// The connection's strand, where the replies arrive. A task that runs there and
  /// waits for its replies one after another is resumed by each at once, in the
  /// connection's own turn, and its next request goes out in that turn too: no trip
  /// through another thread per round trip. Such a task must not block: the whole
  /// connection waits while it runs.
  asio::any_io_executor executor() const;

 private:
  explicit SftpClient(std::shared_ptr<SftpCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SftpCore> core_;
};

/// Requests sent so far in this process, by where their sender ran: on its connection's
/// strand (the reply resumes it there at once) or off it (the reply resumes it through
/// another thread). For tests: a copy's file traffic belongs on the strand.
struct SftpSendCounts {
  std::uint64_t on_strand = 0;
  std::uint64_t off_strand = 0;
};
SftpSendCounts sftp_send_counts();

/// The error of a request whose session lost its connection to `host`: CONNECT
/// "{what}: the connection to {host} was lost ({cause})", `cause` being the client's
/// error text without its "I/O: ", with the hint to check the host and run `again`.
Error sftp_connection_lost(std::string_view what, std::string_view host, std::string_view cause,
                           std::string_view again);

/// A new channel on the host's connection with the sftp subsystem and a started
/// client that watches the connection for a stall. REMOTE "SFTP unavailable: {}"
/// (with the exec-based hint) when the server refuses the subsystem or the client
/// cannot start; the channel's own errors unchanged. A connection that stalls
/// before the session has started is given up, and the session opened once more
/// on the pool's replacement.
asio::awaitable<Result<std::unique_ptr<SftpClient>>> open_sftp_session(PooledConn conn);

}  // namespace vorn
