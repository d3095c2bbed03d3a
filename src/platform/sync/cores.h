// How many threads of a kind to run.
#pragma once

namespace platform::sync {

// Returns the number of CPUs this process may run on (its affinity mask, which taskset,
// cgroup cpusets and container runtimes narrow), at least 1. The number of CPUs online
// counts cores the process cannot use: loops and workers beyond those only take turns.
unsigned UsableCores();

}  // namespace platform::sync
