// A stand-in for ulvexocr-pdf-render that fails as $ULVEXOCR_FAULT_RENDERER
// says, for the tests of the service's handling of its renderer:
//   crash     runs the real renderer ($ULVEXOCR_REAL_RENDERER) for the first
//             page; for the others reads the PDF, then dies of SIGSEGV
//   hang      reads the PDF, then sleeps forever
//   tiny      reads the PDF, then gives a 1 x 1 page and succeeds
//   allocate  once the PDF starts to arrive (the limits are set by then),
//             reserves 4 GiB of address space, then runs the real renderer
//             ($ULVEXOCR_REAL_RENDERER): only a memory limit stops it.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/rendered_page.h"

namespace {

int RunRealRenderer(char** argv) {
  const char* real = std::getenv("ULVEXOCR_REAL_RENDERER");
  if (real == nullptr) return 1;
  argv[0] = const_cast<char*>(real);
  execv(real, argv);
  return 1;
}

void ReadAll() {
  char buffer[1 << 16];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_setting = std::getenv("ULVEXOCR_FAULT_RENDERER");
  const std::string_view mode = mode_setting == nullptr ? "" : mode_setting;
  if (argc != 3) return 1;
  if (mode == "crash") {
    if (std::string_view(argv[1]) == "0") return RunRealRenderer(argv);
    ReadAll();
    raise(SIGSEGV);
  } else if (mode == "hang") {
    ReadAll();
    while (true) pause();
  } else if (mode == "tiny") {
    ReadAll();
    std::uint8_t page[ulvexocr::kRenderedPageHeaderBytes + 1];
    ulvexocr::EncodeRenderedPageHeader({1, 1, false}, std::span(page).first<ulvexocr::kRenderedPageHeaderBytes>());
    page[ulvexocr::kRenderedPageHeaderBytes] = 0xFF;
    return write(STDOUT_FILENO, page, sizeof page) == static_cast<ssize_t>(sizeof page) ? 0 : 1;
  } else if (mode == "allocate") {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, -1);
    // In pieces that the kernel's overcommit check grants one by one; never
    // touched, so without a limit this takes no memory.
    for (int i = 0; i < 16; ++i) {
      if (mmap(nullptr, std::size_t{256} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
          MAP_FAILED) {
        return ulvexocr::kRenderExitOutOfMemory;
      }
    }
    return RunRealRenderer(argv);
  }
  return 1;
}
