#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <type_traits>

#include "app_win32/capture_overlay.h"
#include "app_win32/handles.h"
#include "ui/commands.h"
#include "ui/scratch_folder.h"

namespace ulvexocr::win32 {

// The demo's one window on Windows: a path box, "打开图片" and "开始识别", the
// result box and the red hint, scaled to the monitor's DPI. Recognitions run
// on a worker thread that posts its end back; meanwhile the inputs are
// disabled, the cursor waits and Esc cancels. Files come in by drop and by
// paste (Ctrl+V), pasted images as PNG files in a private temporary folder
// that goes with the window. 截图识别 (the global hotkey Ctrl+Alt+A, or
// --capture) hides the window, freezes the screen for the user to select a
// part of it, recognises that and puts its lines on the clipboard too.
// What a command does and every message it shows
// are ulvexocr_ui's; this class only draws and handles events.
class MainWindow {
 public:
  explicit MainWindow(ui::Recognizer recognize);
  // Cancels a running recognition and waits for its worker.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the window class, creates the window with its controls,
  // takes the global hotkey (a notice in the hint when another program holds
  // it) and shows it with `show_command` (SW_HIDE: not yet); false when
  // Windows refuses (GetLastError says why).
  bool Create(HINSTANCE instance, int show_command);

  // 截图识别: hides the window and, once the desktop has redrawn without it,
  // freezes the screen in the overlay. A selection is recognised as a
  // pasted image is and its lines go on the clipboard; a cancel brings the
  // window back as it was. Nothing while a recognition or a capture runs.
  void OnCaptureScreen();

  // The message loop's first look at `message`: takes Esc and the paste
  // keys before the controls see them. True when it was handled.
  bool PreTranslateMessage(const MSG& message);

  HWND hwnd() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  void CreateControls();
  // Places the controls and makes their fonts for `dpi` dots per inch.
  void Layout(UINT dpi);

  // "打开图片": puts the chosen file's path into 编辑框1; a cancel changes nothing.
  void OnOpenPicture();
  // "开始识别": empties 编辑框2 and, on the worker, reads the file named in
  // 编辑框1 and recognises it. An empty path or a bad setting is reported at
  // once, a file that can't be read once the worker is done; neither sends
  // anything.
  void OnStartRecognition();
  // The worker's end, on the GUI thread.
  void FinishRecognition();
  void CancelRecognition();
  bool IsRecognizing() const { return worker_.joinable(); }
  void SetBusy(bool busy);
  void ShowWarning(const std::string& text);

  void StartCapture();
  // The overlay's end, on the GUI thread.
  void FinishCapture(bool selected);
  // Brings the window back after a capture.
  void EndCapture();
  // Starts the recognition of 编辑框1's path; a capture's lines also go to the clipboard.
  void StartRecognition(bool from_capture);
  void ShowHint(const std::string& text);

  // Ctrl+V; false when the focused edit box is to paste as usual.
  bool Paste(bool in_editor);
  // Carries out a paste's or a drop's decision.
  void CarryOut(const ui::OfferDecision& decision);
  void RecognizeFile(const std::wstring& path, bool from_capture = false);
  // Saves the clipboard's image as PNG in the scratch folder and recognises that file.
  void RecognizeClipboardImage();

  ui::Recognizer recognize_;
  HWND window_ = nullptr;
  HWND path_edit_ = nullptr;
  HWND open_button_ = nullptr;
  HWND start_button_ = nullptr;
  HWND result_edit_ = nullptr;
  HWND hint_label_ = nullptr;
  Font control_font_;
  Font hint_font_;
  // Where the focus was when the window was last deactivated.
  HWND saved_focus_ = nullptr;
  // The input that had the focus when a recognition disabled it.
  HWND focus_before_busy_ = nullptr;
  ui::ScratchFolder scratch_;
  // Ctrl+Alt+A, while the window exists; empty when another program holds it.
  RegisteredHotkey hotkey_;
  // From OnCaptureScreen until the window is back.
  bool capturing_ = false;
  std::unique_ptr<CaptureOverlay> overlay_;
  // The running recognition's lines go to the clipboard as well.
  bool copy_result_ = false;
  // Written by the worker before it posts its end; read after the join.
  std::expected<std::string, std::string> result_;
  // Joinable exactly while a recognition runs.
  std::jthread worker_;
};

}  // namespace ulvexocr::win32
