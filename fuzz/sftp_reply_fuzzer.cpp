// Feeds arbitrary bytes to the SFTP client as a server's stream: the stream is taken
// apart into replies as its bytes arrive, and every reply goes through each of the
// client's decoders (STATUS, HANDLE, ATTRS, NAME, READDIR's names, DATA, VERSION,
// limits@openssh.com), as a hostile server could send any of them in the place of any
// other.
//
// The first byte sets how the stream arrives (piece sizes) and the largest reply
// accepted; the rest is the stream.
//
// What must hold: the pieces do not change the replies nor the refusal; a reply is
// never longer than the limit; DATA lies inside its reply and within what was asked;
// the messages and long names that reach users' texts are UTF-8 (a name stays the
// server's bytes: it must name the same file when it is sent back); and attributes
// written back read as the same attributes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "engine/ssh/sftp.hpp"
#include "engine/ssh/sftp_wire.hpp"

namespace {

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "sftp_reply_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

struct Framed {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string body;
  bool operator==(const Framed&) const = default;
};

struct Stream {
  std::vector<Framed> replies;
  std::optional<std::string> refusal;
  bool open = false;  // a reply was begun and not ended
};

Stream take_apart(std::string_view bytes, std::size_t piece, std::uint64_t limit) {
  Stream s;
  vorn::sftp::ReplyFramer framer;
  while (!bytes.empty() && !s.refusal) {
    const std::size_t n = std::min(piece, bytes.size());
    s.refusal = framer.feed(
        bytes.substr(0, n), limit,
        [&](std::uint8_t type, std::uint32_t id, std::size_t size) {
          check(!s.open, "a reply begun inside another");
          check(size + 5 <= limit, "a reply longer than the limit");
          s.open = true;
          s.replies.push_back({type, id, {}});
          s.replies.back().body.reserve(size);
        },
        [&](std::string_view body) {
          check(s.open, "body bytes outside a reply");
          s.replies.back().body.append(body);
        },
        [&] {
          check(s.open, "a reply ended that was not begun");
          s.open = false;
        });
    bytes.remove_prefix(n);
  }
  return s;
}

void utf8(std::string_view text, const char* what) { check(vorn::is_valid_utf8(text), what, text); }

void error_text(const vorn::SftpError& e) { utf8(e.text, "an error text is not UTF-8"); }

template <class T>
void error_text(const vorn::SftpResult<T>& r) {
  if (!r.ok()) error_text(r.error());
}

void attrs_read_back(const vorn::sftp::Attrs& a) {
  vorn::sftp::Writer w;
  w.attrs(a);
  vorn::sftp::Reader r(w.bytes());
  const vorn::sftp::Attrs back = r.attrs();
  check(!r.failed() && r.left() == 0, "written attributes do not read");
  check(back.size == a.size && back.uid == a.uid && back.gid == a.gid &&
            back.permissions == a.permissions && back.atime == a.atime && back.mtime == a.mtime,
        "written attributes read as others");
}

void decode(const Framed& f) {
  const vorn::SftpReply reply{f.type, f.body};
  error_text(vorn::SftpClient::status_result(reply));
  error_text(vorn::SftpClient::handle_result(reply));
  error_text(vorn::SftpClient::first_name_result(reply));
  if (auto a = vorn::SftpClient::attrs_result(reply); a.ok()) {
    attrs_read_back(*a);
  } else {
    error_text(a.error());
  }
  if (auto names = vorn::SftpClient::readdir_result(reply); names.ok() && *names) {
    for (const vorn::SftpName& n : **names) {
      utf8(n.longname, "a long name is not UTF-8");
      attrs_read_back(n.attrs);
    }
  } else {
    error_text(names);
  }
  const std::uint32_t asked = f.id % (256 * 1024);
  if (auto data = vorn::SftpClient::data_result(reply, asked); data.ok() && *data) {
    const std::string_view d = **data;
    check(!d.empty() && d.size() <= asked, "DATA beyond what was asked");
    check(d.data() >= reply.body.data() &&
              d.data() + d.size() <= reply.body.data() + reply.body.size(),
          "DATA outside its reply");
  } else {
    error_text(data);
  }
  // The VERSION comes first and carries no request id: its version stands there.
  std::string packet(1, static_cast<char>(f.type));
  vorn::sftp::Writer w;
  w.u32(f.id);
  packet += w.bytes();
  packet += f.body;
  std::map<std::string, std::string> extensions;
  error_text(vorn::SftpClient::version_result(packet, extensions));
  error_text(vorn::SftpClient::limits_result(f.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + (data[0] & 0x0f);
  // The client's own limit, or a server's larger one; a tiny one refuses most replies.
  constexpr std::uint64_t kLimits[] = {262144 + 1024, 1024 * 1024, 64, 5};
  const std::uint64_t limit = kLimits[(data[0] >> 4) & 3];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Stream whole = take_apart(stream, stream.size() + 1, limit);
  const Stream pieces = take_apart(stream, piece, limit);
  check(pieces.replies == whole.replies, "the pieces changed the replies");
  check(pieces.refusal == whole.refusal, "the pieces changed the refusal");
  check(pieces.open == whole.open, "the pieces changed where the stream stopped");
  if (whole.refusal) error_text(vorn::SftpError{*whole.refusal, std::nullopt});
  for (const Framed& f : whole.replies) decode(f);
  return 0;
}
