// Background jobs of the file system (deletions, copies, moves): a task on
// RUNTIME plus the Progress through which the agent watches it and asks it to
// stop, and the bounded-concurrency runner that the jobs' phases share.
//
// Cancellation is cooperative: setting `cancel` changes nothing at once; the
// job notices it before its next unit of storage work and at the end of each
// concurrent phase, and work already under way runs to its end. Nothing can
// abort a job's task; dropping its Job leaves it running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wexa/async.h"
#include "wexa/error.h"
#include "wexa/runtime.h"

namespace wexa::vfs {

// The shared state of one job, held through a shared_ptr by the job's task
// and by the agent. Thread-safe: the counters and the flag are atomics, the
// receipts have their own mutex (held for one append or one copy, never
// across a wait).
struct Progress {
  // In the job's own unit: objects for a delete job, bytes for a copy or move.
  // Stored (release) by whoever starts the job; read with acquire.
  std::atomic<std::uint64_t> total{0};
  // Only ever grows, by fetch_add (acq_rel), from the job's task.
  std::atomic<std::uint64_t> done{0};
  // Set (release) by the agent, never cleared; read with acquire.
  std::atomic<bool> cancel{false};

  bool cancelled() const { return cancel.load(std::memory_order_acquire); }
  void request_cancel() { cancel.store(true, std::memory_order_release); }

  // Appends the workspace path of a finished trash copy.
  void add_trash_receipt(std::string path);
  // A copy of the receipts, in the order the copies finished.
  std::vector<std::string> trash_receipts() const;

 private:
  mutable std::mutex receipts_mu_;
  std::vector<std::string> receipts_;  // GUARDED_BY(receipts_mu_); never shrinks
};

// The handle of one running job: its Progress and its task's join handle.
// Move-only. Dropping it does not stop the task.
struct Job {
  std::shared_ptr<Progress> progress;
  runtime::JoinHandle<void> handle;

  // Waits for the task and reports, in this order: a task that ended
  // abnormally (threw anything but a wexa::Error) as a plain error "job task
  // ended abnormally: <what>"; VfsError::Cancelled whenever `cancel` is set,
  // whatever the task returned, success included; else the task's own result.
  static awaitable<void> wait(Job job);
};

// One step of run_bounded: the awaitable for step `index`.
using BoundedStep = std::function<awaitable<void>(std::size_t index)>;

// Runs step(0) ... step(count - 1) with at most `limit` (taken as at least 1)
// of them in flight: steps start in index order whenever fewer than `limit`
// run, and finish in any order. A failed step stops nothing: later steps
// still start, so each step checks whatever should stop it (the cancel flag)
// itself. Returns, once every step has ended, the first wexa::Error
// to arrive (later ones are dropped), or none. A step that throws anything
// else is an abnormal end: it is rethrown, likewise after every step ended.
//
// The steps interleave on one strand of the caller's executor, as within one
// task: they never run at the same moment, so what they share needs no lock
// among themselves (other tasks may still read it). `step` is called on that
// strand, once per index, just before the step starts; the awaitable it
// returns must own what it uses. Only the steps in flight exist at once.
awaitable<std::optional<Error>> run_bounded(std::size_t count, std::size_t limit, BoundedStep step);

}  // namespace wexa::vfs
