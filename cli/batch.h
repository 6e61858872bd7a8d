#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

namespace ulvexocr {

// What became of one file of a batch.
struct FileOutcome {
  enum class Kind {
    kRecognised,  // `text` holds its lines
    kFailed,      // `text` holds the reason
    kCancelled,   // abandoned on request; says nothing about the file
  };
  Kind kind = Kind::kFailed;
  std::string text;
};

// What a recognition of a batch may ask of the batch.
class FileControl {
 public:
  virtual ~FileControl() = default;
  // Called once the file is read, before anything is sent: false once the
  // batch takes no new files (a first interrupt), and the file must then be
  // given up unsent (kCancelled); true marks it as sent, and a first
  // interrupt lets it finish. A file still being read when the first
  // interrupt comes is not waited for: a read from a FIFO or a terminal may
  // never end.
  virtual bool StartSending() = 0;
  // Requested when the batch abandons its files in flight.
  virtual std::stop_token cancel() const = 0;
};

struct BatchOptions {
  // Files in flight at once, at least 1. A file counts from the moment a
  // worker takes it until its outcome has been handled, so at most `jobs`
  // images and texts are held at any time, and with 1 the files run strictly
  // one after the other (nothing is sent before the previous text is out).
  std::size_t jobs = 1;
  // How often `tick` runs while nothing else happens.
  std::chrono::milliseconds tick_period{200};
  // After an interrupt, how long the files abandoned get to notice their
  // cancellation, or the reads in progress to end, before `stuck` is called.
  std::chrono::milliseconds abandon_grace{std::chrono::seconds(2)};
};

// Where a batch stands, for a progress display.
struct BatchState {
  std::size_t total = 0;
  std::size_t handled = 0;    // outcomes handled so far, in input order
  std::size_t in_flight = 0;  // sent and not yet handled
  int interrupts = 0;         // as read from the interrupt counter
};

struct BatchCallbacks {
  // Reads and recognises file `index`. Runs on a worker thread, several at
  // once; see FileControl for what `control` offers and asks.
  std::function<FileOutcome(std::size_t index, FileControl& control)> recognize;
  // Takes file `index`'s outcome on the calling thread, strictly in input
  // order whatever order the files finish in. Returning false stops the
  // batch: nothing more is sent and the files in flight are abandoned.
  std::function<bool(std::size_t index, FileOutcome outcome)> handle;
  // Runs on the calling thread after each handled outcome, on every change
  // of the interrupt count and every tick_period.
  std::function<void(const BatchState&)> tick;
  // Called on the calling thread when, after an interrupt, workers still run
  // after abandon_grace (a read that no cancellation reaches, such as a
  // terminal's standard input or a FIFO). Must not return: the workers still
  // use what the callbacks refer to.
  std::function<void()> stuck;
};

// How a batch ended.
struct BatchEnd {
  std::size_t handled = 0;   // files 0..handled-1 were handled
  bool interrupted = false;  // at least one interrupt was seen
  bool stopped = false;      // `handle` returned false
};

// Runs files 0..count-1 through `callbacks` with up to `options.jobs` worker
// threads. `interrupts` is raised from elsewhere (a signal thread): the
// first stops the taking of new files and lets the files already sent finish
// and be handled (files still being read are given up); the second abandons
// those too (their outcomes are not handled).
// Returns once every file taken has been handled or abandoned and every
// worker has ended.
BatchEnd RunBatch(std::size_t count, const BatchOptions& options, const BatchCallbacks& callbacks,
                  const std::atomic<int>& interrupts);

// Counts SIGINTs for a batch while it lives: SIGINT is blocked in the
// calling thread (and so in every thread it starts afterwards) and taken by
// a thread of its own. Create it before any other thread; at most one at a
// time. Restores the signal mask when destroyed.
class InterruptCounter {
 public:
  InterruptCounter();
  ~InterruptCounter();
  InterruptCounter(const InterruptCounter&) = delete;
  InterruptCounter& operator=(const InterruptCounter&) = delete;

  const std::atomic<int>& count() const;

 private:
  struct Impl;
  std::atomic<int> count_{0};  // elsewhere than on Windows
  Impl* impl_;
};

}  // namespace ulvexocr
