#include <sched.h>

#include <cerrno>

#include <thread>
#include <vector>

#include "repo/cpus.h"

namespace tavik::repo {

int UsableCPUs() {
  // The mask may be larger than cpu_set_t on machines with many CPUs: grow
  // until the kernel accepts it.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    size_t bytes = CPU_ALLOC_SIZE(n);
    std::vector<unsigned long> mask((bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    auto* set = reinterpret_cast<cpu_set_t*>(mask.data());
    if (sched_getaffinity(0, bytes, set) == 0) {
      int c = CPU_COUNT_S(bytes, set);
      return c > 0 ? c : 1;
    }
    if (errno != EINVAL) break;
  }
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

}  // namespace tavik::repo
