#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

// Process-level set-up of the service program.
namespace ulvexocr {

// Debian's Tesseract uses OpenMP, whose default threading makes every
// recognition several times slower on a small machine; libgomp reads
// OMP_THREAD_LIMIT when it loads, before main. Unless it is already 1, sets it
// and executes this program again with the same arguments. Returns only when
// the limit is in force, or with a message when the new start failed.
std::expected<void, std::string> EnsureSingleThreadedOpenMp(char** argv);

// The running program's file, with links resolved.
std::expected<std::filesystem::path, std::string> ProgramFile();

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that WaitForStopSignal receives them.
void BlockStopSignals();

// Sends this process SIGTERM once standard input reaches its end, from a
// thread of its own: a client that starts the service keeps the other end of
// a pipe on it, which the system closes however the client ends, even killed.
// Call after BlockStopSignals.
void StopAtEndOfStandardInput();

// Waits until SIGINT or SIGTERM arrives (true) or `give_up` is set (false).
bool WaitForStopSignal(const std::atomic<bool>& give_up);

// Splits "HOST:PORT" ("[::1]:8086" for IPv6); the port may be 0.
std::expected<std::pair<std::string, int>, std::string> ParseListenAddress(const std::string& address);

}  // namespace ulvexocr
