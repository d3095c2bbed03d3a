/*
 * Counts the CPUs in the calling thread's affinity mask, or failing that the hardware's.
 */
#include "platform/sync/cores.h"

#include <sched.h>

#include <thread>

namespace platform::sync {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is wider than cpu_set_t.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned online = std::thread::hardware_concurrency();
  // hardware_concurrency() gives 0 when it cannot tell.
  return online > 0 ? online : 1;
}

}  // namespace platform::sync
