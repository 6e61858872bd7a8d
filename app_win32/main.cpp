#include <objbase.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <expected>
#include <string>
#include <vector>

#include "app_win32/handles.h"
#include "app_win32/main_window.h"
#include "client/request.h"
#include "encoding/utf16.h"
#include "local_engine/local_recognizer.h"
#include "ui/commands.h"
#include "ui/messages.h"

namespace {

// COM on the GUI thread, for the open-file dialog's shell views and the
// Windows Imaging Component, for as long as this lives.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// The program's arguments, without its name, in UTF-8, split as the C
// runtime splits them.
std::vector<std::string> ReadArguments() {
  int count = 0;
  const ulvexocr::win32::LocalMemory<wchar_t*> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> utf8;
  for (int i = 1; arguments != nullptr && i < count; ++i)
    utf8.push_back(ulvexocr::Utf8FromWide(arguments.get()[i]));
  return utf8;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  const std::expected<ulvexocr::ui::StartOptions, std::string> options =
      ulvexocr::ui::ParseArguments(ReadArguments());
  if (!options) {
    MessageBoxW(nullptr, ulvexocr::WideFromUtf8(ulvexocr::ui::DescribeBadArguments(options.error())).c_str(),
                ulvexocr::WideFromUtf8(ulvexocr::ui::kWindowTitle).c_str(), MB_OK | MB_ICONERROR);
    return 2;
  }
  const ComApartment com;
  // The models load with the first recognition, on the window's worker.
  ulvexocr::LocalRecognizer recognizer(ulvexocr::LocalEngineBesideThisProgram(1));
  ulvexocr::win32::MainWindow window([&recognizer](ulvexocr::ByteView image, const ulvexocr::Settings& settings,
                                                   const ulvexocr::RequestOptions& options) {
    return recognizer.RecognizeImage(image, settings, options);
  });
  // With --capture the window shows itself once the capture is over.
  if (!window.Create(instance, options->capture ? SW_HIDE : show_command)) return 1;
  if (options->capture) window.OnCaptureScreen();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (window.PreTranslateMessage(message)) continue;
    // Tab between the inputs, as in a dialog.
    if (IsDialogMessageW(window.hwnd(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
