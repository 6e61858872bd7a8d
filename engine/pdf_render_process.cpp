#include "engine/pdf_render_process.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "encoding/describe.h"
#include "engine/rendered_page.h"

extern char** environ;

namespace ulvexocr {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Both ends of a close-on-exec socket pair: the child's end reaches it only
// through the spawn's dup2. A socket rather than a pipe for writing, so
// that a renderer that is gone gives EPIPE (MSG_NOSIGNAL) instead of
// SIGPIPE, which the service does not ignore.
std::expected<std::pair<UniqueFd, UniqueFd>, int> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started child: killed and reaped by its owner unless already reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!status_) {
      Kill();
      Reap(true);
    }
  }
  pid_t pid() const { return pid_; }
  void Kill() { kill(pid_, SIGKILL); }
  // The wait status once the child has ended; `block` waits for it.
  std::optional<int> Reap(bool block) {
    if (status_) return status_;
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // ECHILD: someone else reaped it; it counts as failed.
    if (got == pid_ || (got < 0 && errno == ECHILD)) status_ = got == pid_ ? status : 127 << 8;
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

std::unexpected<ImageError> Fail(ImageError::Kind kind, std::string message) {
  return std::unexpected(ImageError{kind, std::move(message)});
}

std::string PageOfPdf(std::size_t index) { return "page " + std::to_string(index + 1) + " of the PDF"; }

std::expected<Child, std::string> Spawn(const std::string& program, std::size_t index, int dpi, int input,
                                        int output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  // Poppler's and fontconfig's remarks would mix into the service's log.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The service's sockets and files are none of the renderer's business,
  // also those opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The service blocks SIGINT and SIGTERM in every thread and may ignore
  // others; the renderer gets the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string index_text = std::to_string(index), dpi_text = std::to_string(dpi);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), index_text.data(), dpi_text.data(), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(error));
  return std::expected<Child, std::string>(std::in_place, pid);
}

// Whether a rendered page has the size of its crop box `bound` (rounded up
// by a pixel, see OpenPdf), in either orientation: the renderer rounds each
// side to the nearest pixel.
bool FitsCropBox(const RenderedPageHeader& header, FrameSize bound) {
  const auto near = [](std::uint32_t side, std::uint32_t bound_side) {
    return side <= bound_side && side + 3 >= bound_side;
  };
  return (near(header.width, bound.width) && near(header.height, bound.height)) ||
         (near(header.width, bound.height) && near(header.height, bound.width));
}

// The message for a renderer that ended with `status` before giving its page.
std::string WhyRendererFailed(int status, const RendererLimits& limits) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        return "its renderer gave an incomplete page";
      case kRenderExitOutOfMemory:
        return "it needs more than the " + DescribeSize(limits.address_space) +
               " of memory its renderer may take";
      case kRenderExitUnrenderable:
        return "its renderer could not draw it (damaged, or beyond its memory limit of " +
               DescribeSize(limits.address_space) + ")";
      default:
        return "its renderer failed with exit status " + std::to_string(WEXITSTATUS(status));
    }
  }
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (signal == SIGXCPU) {
    return "its renderer used up its " + std::to_string(limits.cpu_seconds) + " s of processor time";
  }
  // Poppler aborts when an allocation fails, so SIGABRT is most often the
  // memory limit, but not always: the message names both.
  std::string message =
      "its renderer crashed (signal " + std::to_string(signal) + ", " + strsignal(signal) + ")";
  if (signal == SIGABRT) message += ", possibly at its memory limit of " + DescribeSize(limits.address_space);
  return message;
}

}  // namespace

RendererLimits RendererLimitsFor(FrameSize page, std::size_t pdf_bytes, double seconds_left) {
  const std::uint64_t cpu = std::isfinite(seconds_left) && seconds_left < 86'400
                                ? static_cast<std::uint64_t>(std::ceil(std::max(seconds_left, 0.0))) + 1
                                : 86'400;
  return {kRendererBaseBytes + 2 * std::uint64_t{pdf_bytes} + 3 * page.pixels(), cpu};
}

std::expected<RenderedPdfPagePix, ImageError> RenderPdfPageInChild(const std::string& program, ByteView pdf,
                                                                   std::size_t index, int dpi,
                                                                   FrameSize bound,
                                                                   const PageDeadline& deadline) {
  const std::string page_name = PageOfPdf(index);
  const auto failed = [&](const std::string& why) {
    return Fail(ImageError::Kind::kUndecodable, page_name + " could not be rendered: " + why);
  };
  if (program.empty()) return failed("no PDF renderer was set up");
  auto input = SocketPair();
  auto output = SocketPair();
  if (!input || !output) return failed(std::string("no socket for its renderer: ") + std::strerror(errno));
  auto& [to_child, child_input] = *input;
  auto& [from_child, child_output] = *output;

  const double seconds_left = deadline.at == Clock::time_point::max()
                                  ? HUGE_VAL
                                  : std::chrono::duration<double>(deadline.at - Clock::now()).count();
  const RendererLimits limits = RendererLimitsFor(bound, pdf.size(), seconds_left);
  auto child = Spawn(program, index, dpi, child_input.get(), child_output.get());
  if (!child) return failed(child.error());
  child_input.Reset();
  child_output.Reset();
  // The child reads nothing of the PDF before these are in force: it waits
  // for its first byte.
  const rlimit memory{limits.address_space, limits.address_space};
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  const rlimit no_core{0, 0};
  if (prlimit(child->pid(), RLIMIT_AS, &memory, nullptr) != 0 ||
      prlimit(child->pid(), RLIMIT_CPU, &cpu, nullptr) != 0 ||
      prlimit(child->pid(), RLIMIT_CORE, &no_core, nullptr) != 0) {
    return failed(std::string("its renderer's limits could not be set: ") + std::strerror(errno));
  }
  shutdown(to_child.get(), SHUT_RD);
  fcntl(to_child.get(), F_SETFL, fcntl(to_child.get(), F_GETFL) | O_NONBLOCK);
  fcntl(from_child.get(), F_SETFL, fcntl(from_child.get(), F_GETFL) | O_NONBLOCK);

  std::size_t sent = 0;
  std::uint8_t header_bytes[kRenderedPageHeaderBytes];
  std::size_t header_read = 0;
  RenderedPageHeader header;
  PixPtr pix;
  std::uint64_t pixel_bytes = 0, pixels_read = 0;
  bool extra = false, ended = false;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (!ended) {
    if (deadline.stop != nullptr && deadline.stop->load()) {
      return Fail(ImageError::Kind::kStopped, page_name + " was not rendered: the service is stopping");
    }
    const auto now = Clock::now();
    if (now >= deadline.at) {
      return Fail(ImageError::Kind::kTimedOut,
                  page_name + " took longer to render than the page's time limit");
    }
    // Short waits, so that the stop flag is seen promptly.
    const auto wait = std::min<Clock::duration>(deadline.at - now, std::chrono::milliseconds(50));
    pollfd fds[2] = {{from_child.get(), POLLIN, 0}, {to_child.get(), POLLOUT, 0}};
    const nfds_t count = to_child ? 2 : 1;
    const int ready =
        poll(fds, count, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return failed(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) continue;

    if (to_child && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = send(to_child.get(), pdf.data() + sent, pdf.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A renderer that stops reading early has its say in its exit status.
      if (sent == pdf.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) to_child.Reset();
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const ssize_t n = read(from_child.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    std::span<const std::uint8_t> got(buffer.data(), static_cast<std::size_t>(n));
    if (header_read < kRenderedPageHeaderBytes) {
      const std::size_t take = std::min(got.size(), kRenderedPageHeaderBytes - header_read);
      std::memcpy(header_bytes + header_read, got.data(), take);
      header_read += take;
      got = got.subspan(take);
      if (header_read < kRenderedPageHeaderBytes) continue;
      const auto decoded = DecodeRenderedPageHeader(header_bytes);
      if (!decoded) return failed("its renderer gave no page");
      header = *decoded;
      // The crop box's size, turned or not, and never more pixels than it
      // promised, which the memory budget reserved. Smaller is a failure too:
      // poppler may give a tiny blank page when its memory runs out.
      pixel_bytes = std::uint64_t{header.width} * header.height;
      if (!FitsCropBox(header, bound) || pixel_bytes > bound.pixels()) {
        return failed("its renderer gave a page of " + std::to_string(header.width) + " x " +
                      std::to_string(header.height) + " pixels instead of " + std::to_string(bound.width) +
                      " x " + std::to_string(bound.height));
      }
      pix.reset(pixCreate(static_cast<l_int32>(header.width), static_cast<l_int32>(header.height), 8));
      if (!pix) return failed("no memory for its pixels");
    }
    // Leptonica keeps a row in whole 32-bit words.
    const std::size_t row_bytes = std::size_t(pixGetWpl(pix.get())) * 4;
    auto* data = reinterpret_cast<std::uint8_t*>(pixGetData(pix.get()));
    while (!got.empty() && pixels_read < pixel_bytes) {
      const std::uint64_t y = pixels_read / header.width, x = pixels_read % header.width;
      const std::size_t take = std::min<std::size_t>(got.size(), header.width - x);
      std::memcpy(data + y * row_bytes + x, got.data(), take);
      pixels_read += take;
      got = got.subspan(take);
    }
    if (!got.empty()) extra = true;
  }
  to_child.Reset();
  // The output has ended: so has the renderer, or it does in a moment.
  std::optional<int> status;
  while (!(status = child->Reap(false))) {
    if (deadline.stop != nullptr && deadline.stop->load()) {
      return Fail(ImageError::Kind::kStopped, page_name + " was not rendered: the service is stopping");
    }
    if (Clock::now() >= deadline.at) {
      return Fail(ImageError::Kind::kTimedOut,
                  page_name + " took longer to render than the page's time limit");
    }
    usleep(5'000);
  }
  const bool whole = header_read == kRenderedPageHeaderBytes && pixels_read == pixel_bytes && !extra;
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !whole) {
    return failed(WhyRendererFailed(*status, limits));
  }
  // The bytes went in in reading order; Leptonica's words are big-endian.
  pixEndianByteSwap(pix.get());
  pixSetResolution(pix.get(), dpi, dpi);
  return RenderedPdfPagePix{std::move(pix), header.has_text};
}

}  // namespace ulvexocr
