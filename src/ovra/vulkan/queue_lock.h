#pragma once

// The runtime's mutex: it guards start and release, the context slots, the net map and every queue
// submission, and is never held across a fence wait.

#include <mutex>

namespace vorta::ovra::vk {

std::mutex& queueLock();

}  // namespace vorta::ovra::vk
