#include "cli/batch.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ulvexocr {
namespace {

using Clock = std::chrono::steady_clock;

// Interrupts come from another thread through a plain counter, so the
// calling thread looks at it this often while it waits.
constexpr std::chrono::milliseconds kInterruptPoll{50};

struct SharedState {
  explicit SharedState(std::size_t count) : outcomes(count), sending(count, false) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<FileOutcome>> outcomes;  // guarded by mutex
  std::vector<bool> sending;                         // guarded by mutex
  std::size_t next = 0;                              // next file to take; guarded by mutex
  std::size_t handled = 0;                           // guarded by mutex
  bool stop_taking = false;                          // guarded by mutex
  std::size_t running_workers = 0;                   // guarded by mutex
  std::stop_source cancel;
};

class Control final : public FileControl {
 public:
  Control(SharedState& state, std::size_t index) : state_(state), index_(index) {}
  bool StartSending() override {
    std::lock_guard lock(state_.mutex);
    if (state_.stop_taking) return false;
    state_.sending[index_] = true;
    return true;
  }
  std::stop_token cancel() const override { return state_.cancel.get_token(); }

 private:
  SharedState& state_;
  std::size_t index_;
};

// Whether file `index`, taken, can be handled or passed over: its outcome is
// in, or the batch takes no new files and it was never sent.
bool Resolved(const SharedState& state, std::size_t index) {
  return state.outcomes[index] || (state.stop_taking && !state.sending[index]);
}

void RunWorker(SharedState& state, std::size_t count, std::size_t jobs, const BatchCallbacks& callbacks) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(
        lock, [&] { return state.stop_taking || state.next >= count || state.next - state.handled < jobs; });
    if (state.stop_taking || state.next >= count) break;
    const std::size_t index = state.next++;
    lock.unlock();
    FileOutcome outcome;
    Control control(state, index);
    try {
      outcome = callbacks.recognize(index, control);
    } catch (const std::exception& e) {
      outcome = {FileOutcome::Kind::kFailed, std::string("internal error: ") + e.what()};
    }
    lock.lock();
    state.outcomes[index] = std::move(outcome);
    state.changed.notify_all();
  }
  --state.running_workers;
  state.changed.notify_all();
}

}  // namespace

BatchEnd RunBatch(std::size_t count, const BatchOptions& options, const BatchCallbacks& callbacks,
                  const std::atomic<int>& interrupts) {
  const std::size_t jobs = std::max<std::size_t>(1, options.jobs);
  SharedState state(count);
  BatchEnd end;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state.mutex);
    state.running_workers = std::min(jobs, count);
  }
  for (std::size_t i = 0; i < std::min(jobs, count); ++i) {
    workers.emplace_back(RunWorker, std::ref(state), count, jobs, std::cref(callbacks));
  }

  int seen_interrupts = 0;
  Clock::time_point next_tick = Clock::now();
  bool abandon = false;
  std::unique_lock lock(state.mutex);
  const auto tick = [&] {
    std::size_t in_flight = 0;
    for (std::size_t i = state.handled; i < state.next; ++i)
      in_flight += state.sending[i] && !state.outcomes[i];
    const BatchState snapshot{count, state.handled, in_flight, seen_interrupts};
    lock.unlock();
    if (callbacks.tick) callbacks.tick(snapshot);
    lock.lock();
    next_tick = Clock::now() + options.tick_period;
  };
  while (!abandon) {
    // Outcomes are handled strictly in input order: a finished file waits
    // for every file before it.
    while (state.handled < state.next && Resolved(state, state.handled)) {
      const std::size_t index = state.handled;
      if (!state.outcomes[index]) {  // given up unsent
        ++state.handled;
        state.changed.notify_all();
        continue;
      }
      FileOutcome outcome = std::move(*state.outcomes[index]);
      state.outcomes[index].reset();
      lock.unlock();
      const bool go_on = callbacks.handle(index, std::move(outcome));
      lock.lock();
      ++state.handled;
      state.changed.notify_all();  // the window moved on
      if (!go_on) {
        end.stopped = true;
        abandon = true;
        break;
      }
      tick();
    }
    if (abandon) break;

    const int now_interrupts = interrupts.load();
    if (now_interrupts != seen_interrupts) {
      seen_interrupts = now_interrupts;
      end.interrupted = true;
      if (!state.stop_taking) {
        state.stop_taking = true;
        state.changed.notify_all();
      }
      if (seen_interrupts >= 2) abandon = true;
      tick();
      if (abandon) break;
    }
    if (state.handled == count || (state.stop_taking && state.handled == state.next)) break;
    if (Clock::now() >= next_tick) tick();

    const auto wake = std::min(next_tick, Clock::now() + kInterruptPoll);
    state.changed.wait_until(lock, wake, [&] {
      return (state.handled < state.next && Resolved(state, state.handled)) ||
             interrupts.load() != seen_interrupts;
    });
  }

  if (abandon) {
    state.stop_taking = true;
    state.cancel.request_stop();
    state.changed.notify_all();
  }
  // After an interrupt a worker may still be stuck in a read.
  if (end.interrupted || abandon) {
    if (!state.changed.wait_for(lock, options.abandon_grace, [&] { return state.running_workers == 0; })) {
      lock.unlock();
      if (callbacks.stuck) callbacks.stuck();
      std::abort();  // `stuck` may not return: the workers still run
    }
  }
  end.handled = state.handled;
  lock.unlock();
  for (std::thread& worker : workers) worker.join();
  return end;
}

#ifdef _WIN32

// Ctrl-C and Ctrl-Break reach a console program on a thread of their own,
// which removing the handler does not wait for: the count is static, so
// that a handler still running never writes to a counter that is gone.
namespace {
std::atomic<int> console_interrupts{0};

BOOL WINAPI CountInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ++console_interrupts;
  return TRUE;
}
}  // namespace

struct InterruptCounter::Impl {};

InterruptCounter::InterruptCounter() : impl_(nullptr) {
  console_interrupts = 0;  // one counter at a time
  SetConsoleCtrlHandler(&CountInterrupt, TRUE);
}

InterruptCounter::~InterruptCounter() { SetConsoleCtrlHandler(&CountInterrupt, FALSE); }

const std::atomic<int>& InterruptCounter::count() const { return console_interrupts; }

#else

struct InterruptCounter::Impl {
  sigset_t interrupt_set;
  sigset_t old_mask;
  std::thread waiter;
};

namespace {
// The destructor wakes the waiter with a SIGINT queued to that thread alone
// with `impl` as its value; a user's SIGINT (the terminal's, kill's) has no
// value from this process.
bool IsWakeUp(const siginfo_t& info, const void* impl) {
  return info.si_code == SI_QUEUE && info.si_pid == getpid() && info.si_value.sival_ptr == impl;
}
}  // namespace

InterruptCounter::InterruptCounter() : impl_(new Impl) {
  sigemptyset(&impl_->interrupt_set);
  sigaddset(&impl_->interrupt_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &impl_->interrupt_set, &impl_->old_mask);
  // An untimed wait: a timed one held the program's exit back until it ran
  // out.
  impl_->waiter = std::thread([this] {
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&impl_->interrupt_set, &info) != SIGINT) continue;  // EINTR
      if (IsWakeUp(info, impl_)) break;
      ++count_;
    }
  });
}

InterruptCounter::~InterruptCounter() {
  // SIGINT is blocked in the waiter, so the wake-up stays pending until its
  // wait takes it, whenever that wait begins.
  pthread_sigqueue(impl_->waiter.native_handle(), SIGINT, sigval{.sival_ptr = impl_});
  impl_->waiter.join();
  // One that came in since would otherwise end the process on unblocking.
  const timespec now{0, 0};
  while (sigtimedwait(&impl_->interrupt_set, nullptr, &now) == SIGINT) ++count_;
  pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
  delete impl_;
}

const std::atomic<int>& InterruptCounter::count() const { return count_; }

#endif

}  // namespace ulvexocr
