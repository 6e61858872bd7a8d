#include "cli/command_line.h"

#ifdef _WIN32
// windows.h first: the others build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "encoding/utf16.h"

// Windows hands a program its arguments in UTF-16; the command takes them in
// UTF-8, as everywhere, and writes UTF-8. The standard streams are binary,
// so that images come through standard input unchanged and the output is
// the same bytes as on other systems.
int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wide == nullptr) {
    std::fputs("ulvexocr: cannot read the command line\n", stderr);
    return 2;
  }
  std::vector<std::string> arguments;
  // An unpaired surrogate, which a file name on NTFS may hold, becomes
  // U+FFFD: such a file is then reported as not found.
  for (int i = 0; i < argc; ++i) arguments.push_back(ulvexocr::Utf8FromWide(wide[i]));
  LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const UINT console_code_page = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  const int status = ulvexocr::RunCommandLine(argc, argv.data());
  if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
  return status;
}
#else
int main(int argc, char** argv) { return ulvexocr::RunCommandLine(argc, argv); }
#endif
