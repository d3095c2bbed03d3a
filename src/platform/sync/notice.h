// One-slot notices: posting never blocks, and a post that finds the slot full is dropped.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace platform::sync {

class Notice {
 public:
  // Puts a notice into the slot; dropped when one is already pending.
  void Post();
  // Takes the pending notice; false when there is none.
  bool TryTake();
  // Reports whether a notice is pending, without taking it.
  bool Pending() const;

 private:
  friend size_t WaitAny(std::initializer_list<Notice*> notices);
  bool pending_ = false;  // guarded by the process-wide notice lock
};

// Blocks until one of `notices` has a pending notice, takes it and returns its index.
size_t WaitAny(std::initializer_list<Notice*> notices);

}  // namespace platform::sync
