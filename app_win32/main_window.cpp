#include "app_win32/main_window.h"

#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "app_win32/controls.h"
#include "app_win32/png_file.h"
#include "app_win32/transfer.h"
#include "encoding/utf16.h"
#include "ui/layout.h"
#include "ui/messages.h"

namespace ulvexocr::win32 {
namespace {

// Posted by the worker when a recognition has ended.
constexpr UINT kRecognitionFinished = WM_APP + 1;
// Posted by the capture's overlay when the user has selected (wparam 1) or cancelled.
constexpr UINT kCaptureEnded = WM_APP + 2;
constexpr int kCaptureHotkeyId = 1;
constexpr UINT_PTR kCaptureTimerId = 1;
// Long enough for the desktop to redraw where the hidden window was, and
// for a compositor to fade it out.
constexpr UINT kHideDelay = 300;

using ui::ControlRect;
using ui::kHintLabelRect;
using ui::kHintPixelSize;
using ui::kOpenButtonRect;
using ui::kPathEditRect;
using ui::kResultEditRect;
using ui::kStartButtonRect;
constexpr POINT kWindowPosition{ui::kWindowX, ui::kWindowY};
constexpr SIZE kClientSize{ui::kClientWidth, ui::kClientHeight};
constexpr COLORREF kHintColour = RGB(255, 0, 0);

constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = 0;

// The hint's face, then the usual Chinese face of Windows; else the system's.
constexpr std::array<const wchar_t*, 2> kHintFaces = {L"文星准圆", L"Microsoft YaHei"};

int Scale(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)), L'\0');
  if (!text.empty()) {
    text.resize(
        static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size() + 1))));
  }
  return text;
}

// An edit box breaks lines at CR LF only; a lone CR or LF would show as nothing.
std::wstring WithCrLf(std::wstring_view text) {
  std::wstring lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' || text[i] == L'\n') {
      if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      lines += L"\r\n";
    } else {
      lines += text[i];
    }
  }
  return lines;
}

// The font of message boxes and dialogs at `dpi`, which Windows calls the GUI font.
Font MakeMessageFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof metrics.lfMessageFont, &metrics.lfMessageFont);
    metrics.lfMessageFont.lfHeight = Scale(metrics.lfMessageFont.lfHeight, dpi);
  }
  return Font(CreateFontIndirectW(&metrics.lfMessageFont));
}

void CopyFace(LOGFONTW& font, std::wstring_view face) {
  const std::size_t length = std::min<std::size_t>(face.size(), LF_FACESIZE - 1);
  face.copy(font.lfFaceName, length);
  font.lfFaceName[length] = L'\0';
}

int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool IsFaceInstalled(HDC device, const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  CopyFace(wanted, face);
  bool found = false;
  EnumFontFamiliesExW(device, &wanted, NoteFace, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

// The hint's font: 16 pixels at 96 dpi, GB2312, in the first face of
// kHintFaces that is installed, else in the message font's face.
Font MakeHintFont(HWND window, UINT dpi, HFONT message_font) {
  LOGFONTW font{};
  if (message_font != nullptr) GetObjectW(message_font, sizeof font, &font);
  if (const WindowDc device(window); device.get() != nullptr) {
    for (const wchar_t* face : kHintFaces) {
      if (IsFaceInstalled(device.get(), face)) {
        CopyFace(font, face);
        break;
      }
    }
  }
  font.lfHeight = -Scale(kHintPixelSize, dpi);
  font.lfWidth = 0;
  font.lfEscapement = 0;
  font.lfOrientation = 0;
  font.lfWeight = FW_NORMAL;
  font.lfItalic = FALSE;
  font.lfUnderline = FALSE;
  font.lfStrikeOut = FALSE;
  font.lfCharSet = GB2312_CHARSET;
  font.lfOutPrecision = OUT_STROKE_PRECIS;
  font.lfClipPrecision = CLIP_STROKE_PRECIS;
  font.lfQuality = DRAFT_QUALITY;
  font.lfPitchAndFamily = VARIABLE_PITCH;
  return Font(CreateFontIndirectW(&font));
}

}  // namespace

MainWindow::MainWindow(ui::Recognizer recognize) : recognize_(std::move(recognize)) {}

MainWindow::~MainWindow() {
  if (IsRecognizing()) {
    worker_.request_stop();
    worker_.join();
  }
  overlay_.reset();
  if (window_ != nullptr) DestroyWindow(window_);
}

bool MainWindow::Create(HINSTANCE instance, int show_command) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = instance;
  // The program's icon from its resources, in both sizes that Windows shows.
  window_class.hIcon =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                    GetSystemMetrics(SM_CYICON), 0));
  window_class.hIconSm =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), 0));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0) return false;

  const std::wstring title = WideFromUtf8(ui::kWindowTitle);
  if (CreateWindowExW(kWindowExStyle, kWindowClass, title.c_str(), kWindowStyle, kWindowPosition.x,
                      kWindowPosition.y, kClientSize.cx, kClientSize.cy, nullptr, nullptr, instance,
                      this) == nullptr) {
    return false;
  }
  // Sized once it is on its monitor, whose DPI it then knows.
  const UINT dpi = GetDpiForWindow(window_);
  RECT frame{0, 0, Scale(kClientSize.cx, dpi), Scale(kClientSize.cy, dpi)};
  AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi);
  SetWindowPos(window_, nullptr, Scale(kWindowPosition.x, dpi), Scale(kWindowPosition.y, dpi),
               frame.right - frame.left, frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
  Layout(dpi);
  DragAcceptFiles(window_, TRUE);
  if (RegisterHotKey(window_, kCaptureHotkeyId, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'A')) {
    hotkey_ = RegisteredHotkey(window_, kCaptureHotkeyId);
  } else {
    // Said once, in the hint, which the next recognition replaces: the
    // window works as before, and --capture still captures.
    ShowHint(ui::DescribeHotkeyTaken(ui::kCaptureHotkey));
  }
  ShowWindow(window_, show_command);
  UpdateWindow(window_);
  return true;
}

void MainWindow::CreateControls() {
  const auto create = [this](const wchar_t* window_class, const wchar_t* text, DWORD style, DWORD ex_style,
                             ControlId id) {
    return CreateWindowExW(ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE)), nullptr);
  };
  // Creation order is the Tab order: path, its two buttons, the result.
  path_edit_ = create(L"EDIT", L"", WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, kPathEditId);
  open_button_ =
      create(L"BUTTON", WideFromUtf8(ui::kOpenCaption).c_str(), WS_TABSTOP | BS_PUSHBUTTON, 0, kOpenButtonId);
  start_button_ =
      create(L"BUTTON", WideFromUtf8(ui::kStartCaption).c_str(), WS_TABSTOP | BS_PUSHBUTTON, 0, kStartButtonId);
  // No scroll bars, so the lines wrap at the box's width.
  result_edit_ = create(L"EDIT", L"", WS_TABSTOP | ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                        WS_EX_CLIENTEDGE, kResultEditId);
  // No SS_NOTIFY: a click on the hint does nothing.
  hint_label_ = create(L"STATIC", WideFromUtf8(ui::kHintText).c_str(), SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, 0,
                       kHintLabelId);
  // No length limit beyond the system's own (the default is 32767 characters).
  SendMessageW(path_edit_, EM_SETLIMITTEXT, 0, 0);
  SendMessageW(result_edit_, EM_SETLIMITTEXT, 0, 0);
}

void MainWindow::Layout(UINT dpi) {
  const std::array<std::pair<HWND, ControlRect>, 5> placements = {{{path_edit_, kPathEditRect},
                                                                   {open_button_, kOpenButtonRect},
                                                                   {start_button_, kStartButtonRect},
                                                                   {result_edit_, kResultEditRect},
                                                                   {hint_label_, kHintLabelRect}}};
  for (const auto& [control, rect] : placements) {
    SetWindowPos(control, nullptr, Scale(rect.x, dpi), Scale(rect.y, dpi), Scale(rect.width, dpi),
                 Scale(rect.height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The old fonts go only once no control uses them.
  Font control_font = MakeMessageFont(dpi);
  Font hint_font = MakeHintFont(window_, dpi, control_font.get());
  for (HWND control : {path_edit_, open_button_, start_button_, result_edit_}) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(control_font.get()), TRUE);
  }
  SendMessageW(hint_label_, WM_SETFONT, reinterpret_cast<WPARAM>(hint_font.get()), TRUE);
  control_font_ = std::move(control_font);
  hint_font_ = std::move(hint_font);
}

LRESULT CALLBACK MainWindow::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return self->HandleMessage(message, wparam, lparam);
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      CreateControls();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED) {
        if (LOWORD(wparam) == kOpenButtonId) OnOpenPicture();
        if (LOWORD(wparam) == kStartButtonId) OnStartRecognition();
      }
      return 0;
    case WM_CTLCOLORSTATIC:
      // Only the hint: disabled edit boxes ask here too and keep their colours.
      if (reinterpret_cast<HWND>(lparam) == hint_label_) {
        const auto device = reinterpret_cast<HDC>(wparam);
        SetTextColor(device, kHintColour);
        SetBkMode(device, TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_SETCURSOR:
      // Children ask their parent first, so this covers the whole window.
      if (IsRecognizing()) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        saved_focus_ = GetFocus();
      } else if (!HIWORD(wparam)) {  // not minimised
        const bool usable =
            saved_focus_ != nullptr && IsChild(window_, saved_focus_) && IsWindowEnabled(saved_focus_);
        SetFocus(usable ? saved_focus_ : IsWindowEnabled(path_edit_) ? path_edit_ : window_);
      }
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      Layout(HIWORD(wparam));
      return 0;
    }
    case WM_DROPFILES: {
      const auto drop = reinterpret_cast<HDROP>(wparam);
      const ui::OfferDecision decision =
          ui::DecideOffer(ReadDroppedFiles(drop), ui::OfferSource::kDrop, IsRecognizing());
      DragFinish(drop);
      // A drop is over before this message comes, so a warning's own message
      // loop holds no one's drag.
      CarryOut(decision);
      return 0;
    }
    case kRecognitionFinished:
      if (IsRecognizing()) FinishRecognition();
      return 0;
    case WM_HOTKEY:
      if (wparam == kCaptureHotkeyId) OnCaptureScreen();
      return 0;
    case WM_TIMER:
      if (wparam == kCaptureTimerId) {
        KillTimer(window_, kCaptureTimerId);
        StartCapture();
      }
      return 0;
    case kCaptureEnded:
      if (overlay_ != nullptr) FinishCapture(wparam != 0);
      return 0;
    case WM_CLOSE:
      // The worker notices within 100 ms; the destructor waits for it.
      CancelRecognition();
      DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      // Both go with their window, not after it.
      hotkey_.reset();
      overlay_.reset();
      KillTimer(window_, kCaptureTimerId);
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

bool MainWindow::PreTranslateMessage(const MSG& message) {
  if (message.message != WM_KEYDOWN || window_ == nullptr) return false;
  if (message.hwnd != window_ && !IsChild(window_, message.hwnd)) return false;
  if (message.wParam == VK_ESCAPE) {
    // Taken even when idle: a multi-line edit box would close the window.
    CancelRecognition();
    return true;
  }
  const bool control = GetKeyState(VK_CONTROL) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  const bool alt = GetKeyState(VK_MENU) < 0;
  const bool paste = !alt && ((control && !shift && message.wParam == 'V') ||
                              (shift && !control && message.wParam == VK_INSERT));
  if (!paste) return false;
  return Paste(message.hwnd == path_edit_ || message.hwnd == result_edit_);
}

void MainWindow::OnOpenPicture() {
  // Long paths (up to 32767 characters) fit.
  std::wstring path(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window_;
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) return;  // cancelled: the path box keeps what it had
  path.resize(wcslen(path.c_str()));
  SetWindowTextW(path_edit_, path.c_str());
}

void MainWindow::OnStartRecognition() { StartRecognition(false); }

void MainWindow::StartRecognition(bool from_capture) {
  const std::string path = Utf8FromWide(WindowText(path_edit_));
  ui::StartDecision decision = ui::DecideStart(path, IsRecognizing());
  if (decision.action == ui::StartDecision::Action::kIgnore) return;
  SetWindowTextW(result_edit_, L"");
  if (decision.action == ui::StartDecision::Action::kRefuse) {
    ShowWarning(decision.warning);
    return;
  }

  copy_result_ = from_capture;
  ShowHint(ui::kHintText);
  SetBusy(true);
  try {
    worker_ = std::jthread([this, window = window_, path, settings = std::move(decision.settings),
                            recognize = recognize_](std::stop_token stop) {
      // Read by the GUI thread only after it has joined this one.
      result_ = ui::RunRecognition(path, path, settings, recognize, std::move(stop));
      // Fails harmlessly when the window was closed meanwhile.
      PostMessageW(window, kRecognitionFinished, 0, 0);
    });
  } catch (const std::exception& error) {  // no thread to be had
    SetBusy(false);
    ShowWarning(ui::DescribeNoWorker(error.what()));
  }
}

void MainWindow::FinishRecognition() {
  const bool cancelled = worker_.get_stop_token().stop_requested();
  worker_.join();
  std::expected<std::string, std::string> result = std::move(result_);
  SetBusy(false);
  if (result) {
    // A result that raced with Esc is dropped: the user asked for nothing.
    if (!cancelled) {
      const std::wstring lines = WithCrLf(WideFromUtf8(*result));
      SetWindowTextW(result_edit_, lines.c_str());
      if (copy_result_) {
        if (!ui::HasTextToCopy(*result)) {
          ShowHint(ui::kNothingToCopy);
        } else if (const std::expected<void, std::string> copied = WriteClipboardText(window_, lines);
                   copied) {
          ShowHint(ui::kCopiedToClipboard);
        } else {
          ShowHint(ui::DescribeUncopiedLines(copied.error()));
        }
      }
    }
  } else if (!cancelled && !result.error().empty()) {
    ShowWarning(result.error());
  }
}

void MainWindow::CancelRecognition() {
  if (IsRecognizing()) worker_.request_stop();
}

void MainWindow::SetBusy(bool busy) {
  const std::array<HWND, 3> inputs = {path_edit_, open_button_, start_button_};
  if (busy) {
    const HWND focus = GetFocus();
    focus_before_busy_ = std::ranges::find(inputs, focus) != inputs.end() ? focus : nullptr;
  }
  for (HWND input : inputs) EnableWindow(input, !busy);
  if (busy) {
    // Esc must still reach the window when the focused input is disabled.
    if (focus_before_busy_ != nullptr) SetFocus(window_);
  } else if (focus_before_busy_ != nullptr) {
    if (GetFocus() == window_) SetFocus(focus_before_busy_);
    if (saved_focus_ == window_) saved_focus_ = focus_before_busy_;
    focus_before_busy_ = nullptr;
  }
  // The cursor changes now, not at the next move of the mouse.
  POINT point;
  if (GetCursorPos(&point)) {
    const HWND under = WindowFromPoint(point);
    if (under == window_ || IsChild(window_, under)) {
      const auto hit = static_cast<WORD>(SendMessageW(under, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y)));
      SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under), MAKELPARAM(hit, WM_MOUSEMOVE));
    }
  }
}

void MainWindow::ShowHint(const std::string& text) {
  SetWindowTextW(hint_label_, WideFromUtf8(text).c_str());
}

void MainWindow::OnCaptureScreen() {
  if (IsRecognizing() || capturing_ || window_ == nullptr) return;
  // Set at once, so that a second Ctrl+Alt+A meanwhile does nothing.
  capturing_ = true;
  if (!IsWindowVisible(window_)) {
    StartCapture();
    return;
  }
  ShowWindow(window_, SW_HIDE);
  if (SetTimer(window_, kCaptureTimerId, kHideDelay, nullptr) == 0) StartCapture();
}

void MainWindow::StartCapture() {
  std::expected<FrozenScreen, CaptureError> screen = FrozenScreen::Take();
  std::expected<std::unique_ptr<CaptureOverlay>, CaptureError> overlay =
      screen ? CaptureOverlay::Show(reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE)),
                                    window_, kCaptureEnded, std::move(*screen))
             : std::unexpected(screen.error());
  if (!overlay) {
    EndCapture();
    ShowWarning(ui::DescribeCaptureFailure(overlay.error().failure, overlay.error().detail));
    return;
  }
  overlay_ = std::move(*overlay);
}

void MainWindow::FinishCapture(bool selected) {
  std::unique_ptr<CaptureOverlay> overlay = std::move(overlay_);
  std::vector<std::uint8_t> dib;
  if (selected && overlay->selection()) dib = overlay->screen().CropAsDib(*overlay->selection());
  overlay.reset();  // its frozen screen is big
  EndCapture();
  if (dib.empty()) return;  // cancelled: the window is back as it was
  const std::expected<std::filesystem::path, std::string> file = scratch_.NextFile("capture", "png");
  if (!file) {
    ShowWarning(ui::DescribeUnsavedImage(file.error()));
    return;
  }
  if (const std::expected<void, PngError> saved = SaveDibAsPng(dib, *file); !saved) {
    ShowWarning(ui::DescribeUnsavedImage(saved.error().reason));
    return;
  }
  RecognizeFile(file->wstring(), true);
}

void MainWindow::EndCapture() {
  capturing_ = false;
  // Shown even when it never was: with --capture the window comes up now.
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void MainWindow::ShowWarning(const std::string& text) {
  MessageBoxW(window_, WideFromUtf8(text).c_str(), WideFromUtf8(ui::kWindowTitle).c_str(), MB_OK | MB_ICONWARNING);
}

bool MainWindow::Paste(bool in_editor) {
  const ui::OfferDecision decision =
      ui::DecideOffer(ReadClipboardOffer(window_), ui::OfferSource::kPaste, IsRecognizing());
  if (decision.action == ui::OfferDecision::Action::kLeaveToEditor && in_editor) return false;
  CarryOut(decision);
  return true;
}

void MainWindow::CarryOut(const ui::OfferDecision& decision) {
  using Action = ui::OfferDecision::Action;
  switch (decision.action) {
    case Action::kRecognizeFile:
      RecognizeFile(WideFromUtf8(decision.path));
      break;
    case Action::kRecognizeImage:
      RecognizeClipboardImage();
      break;
    case Action::kRefuse:
      ShowWarning(decision.warning);
      break;
    case Action::kIgnore:
    case Action::kLeaveToEditor:
      break;
  }
}

void MainWindow::RecognizeFile(const std::wstring& path, bool from_capture) {
  SetWindowTextW(path_edit_, path.c_str());
  StartRecognition(from_capture);
}

void MainWindow::RecognizeClipboardImage() {
  const std::vector<std::uint8_t> dib = ReadClipboardImage(window_);
  if (dib.empty()) {
    ShowWarning(ui::DescribeUnreadableImageData());
    return;
  }
  const std::expected<std::filesystem::path, std::string> file = scratch_.NextFile("pasted", "png");
  if (!file) {
    ShowWarning(ui::DescribeUnsavedImage(file.error()));
    return;
  }
  // PNG: lossless, so the service sees exactly the pixels.
  if (const std::expected<void, PngError> saved = SaveDibAsPng(dib, *file); !saved) {
    ShowWarning(saved.error().kind == PngError::Kind::kUnreadableImage
                    ? ui::DescribeUnreadableImageData()
                    : ui::DescribeUnsavedImage(saved.error().reason));
    return;
  }
  RecognizeFile(file->wstring());
}

}  // namespace ulvexocr::win32
