/*
 * Shell loops that print raw host counters __N__ + 1 times, __I__ apart, each sample after an
 * @@sample line, with @@end after the last; a count of 3 gives four samples and three sleeps.
 */
#include "engine/probe/perf_sampling.hpp"

namespace vorn {

const std::string_view kLinuxPerfScript = R"SH(LC_ALL=C; export LC_ALL
i=0
while [ $i -le __N__ ]; do
  echo @@sample; date +%s.%N; grep '^cpu ' /proc/stat
  grep -E '^(MemTotal|MemAvailable|SwapTotal|SwapFree):' /proc/meminfo
  echo "load $(cut -d' ' -f1 /proc/loadavg)"
  tail -n +3 /proc/net/dev | sed 's/^/net /'
  sed 's/^/disk /' /proc/diskstats 2>/dev/null
  i=$((i+1)); [ $i -le __N__ ] && sleep __I__
done
echo @@end
)SH";

// The clock here has whole seconds, while the Linux loop prints nanoseconds.
const std::string_view kFreeBsdPerfScript = R"SH(LC_ALL=C; export LC_ALL
i=0
while [ $i -le __N__ ]; do
  echo @@sample; date +%s; echo "cp $(sysctl -n kern.cp_time)"
  echo "load $(sysctl -n vm.loadavg | awk '{print $2}')"
  echo "mem $(sysctl -n hw.pagesize) $(sysctl -n hw.physmem) $(sysctl -n vm.stats.vm.v_free_count) $(sysctl -n vm.stats.vm.v_inactive_count)"
  i=$((i+1)); [ $i -le __N__ ] && sleep __I__
done
echo @@end
)SH";

}  // namespace vorn
