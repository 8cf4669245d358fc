// The default worker pool: every background task of the agent runs on it.
//
// Start here: pool.h (Pool, NewPool), options.h (the option setters), worker_queue.h (the idle
// worker queues).
#ifndef DULM_WORKPOOL_WORKPOOL_H_
#define DULM_WORKPOOL_WORKPOOL_H_

#include <functional>

#include "absl/status/status.h"
#include "workpool/options.h"
#include "workpool/pool.h"

namespace dulm::workpool {

// The capacity of the default pool.
inline constexpr int kDefaultPoolSize = 2147483647;

// Package start-up: settles the task-slot capacity and creates the default pool (capacity
// 2147483647, no options). The first statement of main; later calls do nothing.
void InitDefaultPool();

// Hands task to the default pool and returns at once. Thread-safe. Creates the default pool
// first if start-up has not.
absl::Status Submit(std::function<void()> task);

}  // namespace dulm::workpool

#endif  // DULM_WORKPOOL_WORKPOOL_H_
