// How many threads the library's parallel steps use: as many as the CPUs this
// process may run on (its affinity, as set by taskset, cgroups' cpusets or a
// service manager), never the machine's count.
#pragma once

namespace tavik::repo {

// The CPUs this process may run on, at least 1.
int UsableCPUs();

}  // namespace tavik::repo
