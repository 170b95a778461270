// Feeds arbitrary bytes, as a host's answer, to the probes' parsers: the status
// snapshot of each kind of host, the perf samplers' output, the recent errors of
// diag and the `uname -s` answer that picks a host's kind (logs, status, perf).
// Whatever a host prints, the parsers must not trip, and every record they make
// must reach the client: its JSON text reads back as the same record.
//
// The first byte picks the parser and its settings; the rest is the host's output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/perf_records.hpp"
#include "core/ipc/probe_codec.hpp"
#include "core/ipc/probe_records.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "engine/probe/diag_merge.hpp"
#include "engine/probe/perf_sampling.hpp"
#include "engine/probe/probe_runner.hpp"
#include "engine/probe/probe_text.hpp"
#include "engine/probe/status_findings.hpp"

namespace {

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "probe_output_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The record as the daemon writes it and the client reads it.
template <class R>
void reaches_the_client(const R& record) {
  const std::string text = vorn::json::to_compact(vorn::to_value(record));
  auto value = vorn::json::parse_value(text);
  check(value.ok(), "a record's text is no JSON", text);
  auto again = vorn::from_value<R>(std::move(*value));
  check(again.ok(), "a record's text does not read back", again.ok() ? text : again.error().text());
  check(*again == record, "a record reads back as another", text);
}

constexpr const char* kKinds[] = {"linux", "darwin", "freebsd", "openbsd"};
constexpr vorn::Sampler kSamplers[] = {vorn::Sampler::kLinux, vorn::Sampler::kFreeBsd,
                                       vorn::Sampler::kTop};

void status(std::uint8_t settings, std::string_view output) {
  vorn::RunOutcome run;
  run.stdout = std::string(output);
  run.exit_status = (settings & 0x10) != 0 ? 126u : 0u;
  const bool sudo = (settings & 0x20) != 0;
  const std::uint64_t top = (settings >> 6) * 3;
  auto s = vorn::assemble_status(kKinds[settings & 3], run, sudo, top);
  if (!s) return;
  check(s->top_cpu.size() <= top && s->top_mem.size() <= top, "more processes than asked for");
  check(vorn::is_valid_utf8(vorn::json::to_compact(vorn::to_value(*s))),
        "status text is not UTF-8");
  reaches_the_client(*s);
  // diag carries a part of it; `only` keeps some sections.
  auto partial = vorn::partial_status_from_value(vorn::to_value(*s));
  check(partial.ok(), "a status does not read as diag's part of it",
        partial.ok() ? "" : partial.error().text());
  const std::vector<std::string> only = {"cpu", "disk", "ports"};
  reaches_the_client(vorn::keep_only_sections(*s, std::span<const std::string>(only)));
}

void perf(std::uint8_t settings, std::string_view output) {
  const vorn::SamplePlan plan =
      vorn::plan_samples(std::chrono::seconds(1 + (settings >> 4)),
                         std::chrono::milliseconds(500 * (1 + (settings & 3))));
  auto r = vorn::assemble_perf("web1", kSamplers[(settings >> 2) % 3], plan, output,
                               (settings & 0x40) != 0, (settings & 0x80) != 0);
  if (!r) return;
  reaches_the_client(*r);
}

void diag(std::string_view output) {
  const std::vector<std::string> lines = vorn::dedupe_log_lines(vorn::utf8_lossy(output));
  for (const std::string& l : lines) check(vorn::is_valid_utf8(l), "a log line is not UTF-8", l);
}

void uname(std::string_view output) {
  auto kind = vorn::os_kind_from_uname(output);
  if (kind) {
    check(!kind->empty() && vorn::probe_trim(*kind) == *kind, "an OS kind with blanks", *kind);
    check(vorn::is_valid_utf8(*kind), "an OS kind that is not UTF-8", *kind);
  }
  (void)vorn::probe_lines(output);
  (void)vorn::split_sections(vorn::utf8_lossy(output));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t settings = data[1];
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0:
      status(settings, output);
      break;
    case 1:
      perf(settings, output);
      break;
    case 2:
      diag(output);
      break;
    default:
      uname(output);
      break;
  }
  return 0;
}
