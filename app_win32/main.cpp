#include <objbase.h>
#include <windows.h>

#include "app_win32/main_window.h"
#include "client/request.h"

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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  const ComApartment com;
  ulvexocr::win32::MainWindow window([](ulvexocr::ByteView image, const ulvexocr::Settings& settings,
                                        const ulvexocr::RequestOptions& options) {
    return ulvexocr::RecognizeImage(image, settings, options);
  });
  if (!window.Create(instance, show_command)) return 1;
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
