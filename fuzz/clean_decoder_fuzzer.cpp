// Feeds arbitrary remote output through the decoders chunk by chunk and checks what
// must hold for any bytes: the text is valid UTF-8, the chunking does not change a
// labelled decode (nor an unlabelled one of UTF-8 input), and the renderers accept
// whatever the decoders produce.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/clean_decoder.hpp"
#include "core/encoding.hpp"
#include "core/terminal_text.hpp"
#include "core/transcript.hpp"
#include "core/utf8.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "clean_decoder_fuzzer: %s\n", what);
  std::abort();
}

constexpr const char* kLabels[] = {"utf-8",       "gbk",          "gb18030",        "shift_jis",
                                   "euc-kr",      "big5",         "iso-2022-jp",    "utf-16le",
                                   "utf-16be",    "windows-1252", "x-user-defined", "iso-8859-16",
                                   "replacement", "koi8-r"};

// Splits the bytes into chunks whose sizes come from `seed`.
std::vector<std::string_view> chunks_of(std::string_view bytes, std::uint8_t seed) {
  std::vector<std::string_view> chunks;
  std::size_t size = (seed % 7) + 1;
  while (!bytes.empty()) {
    const std::size_t n = std::min(size, bytes.size());
    chunks.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
    size = (size * 5 + seed) % 13 + 1;
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t seed = data[0];
  const char* label = kLabels[data[1] % std::size(kLabels)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::vector<std::string_view> chunks = chunks_of(bytes, seed);

  vorn::CleanDecoder automatic;
  vorn::CleanDecoder labelled(label);
  vorn::StreamDecoder stream(*vorn::encoding_for_label(label));
  std::string auto_text, labelled_text, streamed;
  for (std::string_view c : chunks) {
    auto_text += automatic.push(c);
    labelled_text += labelled.push(c);
    streamed += stream.decode(c, false);
  }
  auto_text += automatic.finish();
  labelled_text += labelled.finish();
  streamed += stream.decode({}, true);

  check(vorn::is_valid_utf8(auto_text), "automatic output is not UTF-8");
  check(vorn::is_valid_utf8(labelled_text), "labelled output is not UTF-8");
  check(streamed == vorn::decode_whole(*vorn::encoding_for_label(label), bytes),
        "chunked decode differs from the whole-buffer decode");

  // Split characters and control sequences come out as if the chunks were one: always
  // with a label, and without one as long as the GBK fallback has nothing to take over.
  vorn::CleanDecoder labelled_once(label);
  std::string once = labelled_once.push(bytes);
  once += labelled_once.finish();
  check(once == labelled_text, "chunking changed a labelled CleanDecoder's text");
  if (vorn::is_valid_utf8(bytes)) {
    vorn::CleanDecoder automatic_once;
    once = automatic_once.push(bytes);
    once += automatic_once.finish();
    check(once == auto_text, "chunking changed the text of UTF-8 input");
    check(!automatic.detected_encoding(), "UTF-8 input reported as gbk");
  }

  const vorn::DecodedText whole = vorn::decode_with_encoding(std::nullopt, bytes);
  check(vorn::is_valid_utf8(whole.text), "decode_with_encoding output is not UTF-8");
  check(vorn::is_valid_utf8(vorn::clean_terminal_text(whole.text)), "cleaned text is not UTF-8");
  check(vorn::is_valid_utf8(vorn::apply_terminal_line_edits(auto_text)), "line edits broke UTF-8");
  for (const std::string& line : vorn::render_transcript(whole.text)) {
    check(vorn::is_valid_utf8(line), "transcript line is not UTF-8");
  }
  vorn::encode_text(*vorn::encoding_for_label(label), whole.text);
  return 0;
}
