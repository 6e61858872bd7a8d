// ulvexocr.exe takes its arguments from Windows in UTF-16, in which a file
// name may hold an unpaired surrogate (NTFS allows one): such a name comes
// out with U+FFFD in its place, as a file not found, not as a crash.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

struct CloseHandleDeleter {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, CloseHandleDeleter>;

// ulvexocr.exe beside this test.
std::wstring CommandPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"ulvexocr.exe";
}

struct CommandRun {
  DWORD status;
  std::string err;
};

// Runs ulvexocr.exe with the command line's arguments `arguments`; 60 s at most.
CommandRun RunCommand(const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  const Handle reader(read_end);
  Handle writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  std::wstring command_line = L"\"" + CommandPath() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "cannot start ulvexocr.exe: Windows error " << GetLastError();
    return {};
  }
  const Handle process_handle(process.hProcess);
  const Handle thread_handle(process.hThread);
  writer.reset();  // the child's copy is the only one left: reading ends with it

  CommandRun run{};
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) run.err.append(buffer, got);
  if (WaitForSingleObject(process.hProcess, 60'000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "ulvexocr.exe did not end";
  }
  GetExitCodeProcess(process.hProcess, &run.status);
  return run;
}

TEST(CommandArgumentsTest, UnpairedSurrogateIsReportedAsNotFound) {
  const CommandRun run = RunCommand(L"--url http://127.0.0.1:1 \"a\xD800z.png\"");
  EXPECT_EQ(run.status, 1u) << run.err;
  EXPECT_EQ(run.err, "ulvexocr: a\xEF\xBF\xBDz.png: No such file or directory\n");
}

}  // namespace
