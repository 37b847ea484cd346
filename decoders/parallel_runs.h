// A long stream decoded on several threads, for the plugins whose format
// cuts into pieces that decode alone (06-flac's frames, 08-wavpack's
// blocks): the plugin splits the stream into runs of whole pieces, and says
// how one is decoded; this keeps the threads, the slots they fill and the
// order the host gets them in.
//
// Each thread takes the next run not yet taken and decodes it into a slot
// of its own; Decode hands the slots to the host in the runs' order, a
// piece at a time; where the stream has an MD5 signature of its samples, a
// thread of its own hashes the runs in the same order, beside the host's
// writes. A run whose thread reports a fault, or that doesn't begin where
// the run before it ended, stops the stream there: what the plugin does
// then (a fault, or the rest on one thread) is its own.
//
// Memory stays bounded: two slots for each thread and two more (Slots),
// each freed for the next run once the host has taken it and it is hashed.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "md5.h"

namespace kadex_plugin {

// The cores the process may run on: its affinity, as libavutil counts
// them for 30-ffmpeg. At least 1.
inline unsigned UsableCores() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
#endif
}

// A buffer left as it comes: every byte of it is written before it is
// read, so zeroing it first would be wasted time.
template <typename T>
class Buffer {
 public:
  void resize(size_t n) {
    data_.reset(new T[n]);
    size_ = n;
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

// One run's output, filled on a thread.
struct RunSlot {
  Buffer<unsigned char> out;     // the samples as the host takes them
  Buffer<unsigned char> signed_;  // the bytes the signature covers, where they aren't `out`'s; else empty
  size_t bytes = 0;               // of out
  size_t signed_bytes = 0;        // of signed_
  // Where the run began and ended in the file, for a plugin that finds
  // its runs' starts by searching: a run must begin where the one before
  // it ended. Both 0 where the places are known beforehand.
  int64_t begins = 0;
  int64_t ends = 0;

 private:
  friend class ParallelRuns;
  int64_t run = -1;  // the run it holds or is being filled with; -1: free
  bool ready = false;
  bool hashed = false;
  bool fault = false;
};

class ParallelRuns {
 public:
  ParallelRuns() = default;
  ParallelRuns(const ParallelRuns&) = delete;
  ParallelRuns& operator=(const ParallelRuns&) = delete;
  ~ParallelRuns() { Stop(); }

  // The slots Start makes for `threads` threads: one for each to fill, as
  // many more filled ahead (so that a thread the machine holds up holds the
  // others up only once they are that far ahead of it), and two for the
  // host to take.
  static size_t Slots(unsigned threads) { return 2 * static_cast<size_t>(threads) + 2; }

  // The most threads whose slots of `slot_bytes` each fit in `budget`.
  static unsigned MostThreads(size_t slot_bytes, size_t budget) {
    const size_t slots = slot_bytes > 0 ? budget / slot_bytes : 0;
    return slots < 2 ? 0 : static_cast<unsigned>((slots - 2) / 2);
  }

  // Starts `threads` threads on `runs` runs, into Slots(threads) slots of `out_bytes`
  // each (and `signed_bytes` for the signature's own bytes; 0: the
  // signature covers `out`), with the signature's thread if `hash`. Each
  // thread makes its own filler with `make()` and calls it as
  // `fill(run, slot)`: true when the run is in the slot whole, false on a
  // fault. False when threads or memory can't be had: nothing runs then.
  template <typename MakeFiller>
  bool Start(int64_t runs, unsigned threads, size_t out_bytes, size_t signed_bytes, bool hash, MakeFiller make) {
    runs_ = runs;
    hash_ = hash;
    try {
      std::vector<RunSlot> slots(Slots(threads));
      for (RunSlot& slot : slots) {
        slot.out.resize(out_bytes);
        if (signed_bytes > 0) slot.signed_.resize(signed_bytes);
      }
      slots_ = std::move(slots);
      for (unsigned k = 0; k < threads; ++k)
        threads_.emplace_back([this, make] {
          auto fill = make();
          Work(fill);
        });
      if (hash) threads_.emplace_back([this] { Hash(); });
    } catch (const std::bad_alloc&) {
      Stop();
      return false;
    } catch (const std::system_error&) {
      // Threads started before one failed stop with the others.
      Stop();
      return false;
    }
    return true;
  }

  enum class Taken { kPiece, kEnd, kFailed };

  // The next piece of the output, at most `most` bytes, in order; kEnd
  // once every run is handed out (and hashed); kFailed at a run that
  // failed, every run before it handed out whole: Failed() tells which.
  Taken Take(size_t most, unsigned char** data, size_t* bytes) {
    if (current_ != nullptr && handed_ == current_->bytes) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The signature's thread may still read it.
        filled_.wait(lock, [&] { return current_->hashed || !hash_ || stopping_; });
        current_->run = -1;
        current_->ready = current_->hashed = false;
      }
      emptied_.notify_all();
      current_ = nullptr;
      handed_ = 0;
      ++taking_;
    }
    while (current_ == nullptr) {
      if (taking_ == runs_) return Taken::kEnd;
      RunSlot& slot = SlotOf(taking_);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] { return slot.run == taking_ && slot.ready; });
      }
      if (!Joins(slot, ended_)) return Taken::kFailed;
      ended_ = slot.ends;
      current_ = &slot;
      if (slot.bytes == 0) {
        // Nothing to hand out; freed as the next Take would.
        handed_ = 0;
        return Take(most, data, bytes);
      }
    }
    const size_t left = current_->bytes - handed_;
    const size_t piece = left < most ? left : most;
    *data = current_->out.data() + handed_;
    *bytes = piece;
    handed_ += piece;
    return Taken::kPiece;
  }

  // The run Take stopped at when it returned kFailed.
  int64_t Failed() const { return taking_; }

  // The signature of every run, once Take has returned kEnd.
  void Digest(unsigned char digest[16]) { md5_.Final(digest); }

  // Stops the threads (a run being decoded is finished first).
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    emptied_.notify_all();
    filled_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  RunSlot& SlotOf(int64_t run) { return slots_[static_cast<size_t>(run % static_cast<int64_t>(slots_.size()))]; }

  // Whether a filled run may follow the one that ended at `ended`.
  static bool Joins(const RunSlot& slot, int64_t ended) {
    return !slot.fault && (slot.run == 0 || slot.begins == ended);
  }

  template <typename Filler>
  void Work(Filler& fill) {
    for (;;) {
      RunSlot* slot = nullptr;
      int64_t run = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        emptied_.wait(lock, [&] { return stopping_ || next_run_ >= runs_ || SlotOf(next_run_).run < 0; });
        if (stopping_ || next_run_ >= runs_) return;
        run = next_run_++;
        slot = &SlotOf(run);
        slot->run = run;
        slot->ready = slot->hashed = false;
      }
      slot->bytes = slot->signed_bytes = 0;
      slot->begins = slot->ends = 0;
      const bool fine = fill(run, *slot);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->ready = true;
        slot->fault = !fine;
      }
      filled_.notify_all();
    }
  }

  // The signature's thread: the runs in order as they are filled, so that
  // Decode's thread has only the host's writes to wait on. It stops where
  // Take does.
  void Hash() {
    int64_t ended = 0;
    for (int64_t run = 0; run < runs_; ++run) {
      RunSlot& slot = SlotOf(run);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] { return stopping_ || (slot.run == run && slot.ready); });
        if (stopping_ || !Joins(slot, ended)) return;
      }
      ended = slot.ends;
      if (slot.signed_.empty())
        md5_.Update(slot.out.data(), slot.bytes);
      else
        md5_.Update(slot.signed_.data(), slot.signed_bytes);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.hashed = true;
      }
      filled_.notify_all();
    }
  }

  int64_t runs_ = 0;
  bool hash_ = false;
  std::vector<RunSlot> slots_;
  Md5 md5_;  // the signature's thread's alone, until Take has seen every run hashed
  std::mutex mutex_;
  std::condition_variable filled_;   // a slot is ready or hashed, or the threads are to stop
  std::condition_variable emptied_;  // a slot is free, or the threads are to stop
  int64_t next_run_ = 0;             // the next run a thread takes
  bool stopping_ = false;
  // Take's side: the run being handed out, how much of it is, and where
  // the run before it ended.
  int64_t taking_ = 0;
  RunSlot* current_ = nullptr;
  size_t handed_ = 0;
  int64_t ended_ = 0;
  std::vector<std::thread> threads_;  // last: they use everything above
};

}  // namespace kadex_plugin
