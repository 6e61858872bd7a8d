#include "app_win32/capture_overlay.h"

#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "app_win32/controls.h"
#include "encoding/utf16.h"

namespace ulvexocr::win32 {
namespace {

constexpr COLORREF kFrameColour = RGB(0, 120, 215);
// The size's box: its padding and its gap to the selection, in pixels at 96 dpi.
constexpr int kLabelPadding = 4;
constexpr int kLabelGap = 2;
// Room enough for any size's box beside the selection, at 96 dpi.
constexpr SIZE kLabelRoom{240, 48};

// "<step> failed: <the system's words> (error 5)", from GetLastError.
std::string DescribeLastError(const char* step) {
  const DWORD code = GetLastError();
  wchar_t* words = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  const LocalMemory<wchar_t> owned(words);
  std::wstring text = length != 0 ? std::wstring(words, length) : std::wstring();
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  std::string description = std::string(step) + " failed";
  if (!text.empty()) description += ": " + Utf8FromWide(text);
  return description + " (error " + std::to_string(code) + ")";
}

// A 32-bit top-down DIB section of `width` × `height`, and its pixels.
std::pair<Bitmap, std::uint32_t*> MakeDibSection(HDC device, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Bitmap bitmap(CreateDIBSection(device, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap) bits = nullptr;
  return {std::move(bitmap), static_cast<std::uint32_t*>(bits)};
}

RECT Normalized(POINT a, POINT b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

ui::LogicalPoint ToLogical(POINT point) {
  return {static_cast<double>(point.x), static_cast<double>(point.y)};
}

}  // namespace

std::expected<FrozenScreen, CaptureError> FrozenScreen::Take() {
  FrozenScreen screen;
  screen.bounds_.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  screen.bounds_.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  screen.bounds_.right = screen.bounds_.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  screen.bounds_.bottom = screen.bounds_.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (screen.width() <= 0 || screen.height() <= 0)
    return std::unexpected(CaptureError{ui::CaptureFailure::kNoScreen, {}});
  const auto failed = [](const char* step) {
    return std::unexpected(CaptureError{ui::CaptureFailure::kGrabFailed, DescribeLastError(step)});
  };

  const WindowDc desktop(nullptr);
  if (desktop.get() == nullptr) return failed("GetDC");
  auto [bitmap, pixels] = MakeDibSection(desktop.get(), screen.width(), screen.height());
  if (!bitmap) return failed("CreateDIBSection");
  {
    const MemoryDc memory(CreateCompatibleDC(desktop.get()));
    if (!memory) return failed("CreateCompatibleDC");
    const Selection selected(memory.get(), bitmap.get());
    // CAPTUREBLT: layered windows (tooltips, menus' shadows) are on the screen the user sees too.
    if (!BitBlt(memory.get(), 0, 0, screen.width(), screen.height(), desktop.get(), screen.bounds_.left,
                screen.bounds_.top, SRCCOPY | CAPTUREBLT)) {
      return failed("BitBlt");
    }
  }
  GdiFlush();  // the pixels are read directly below

  auto [dimmed, dimmed_pixels] = MakeDibSection(desktop.get(), screen.width(), screen.height());
  if (!dimmed) return failed("CreateDIBSection");
  const std::size_t count =
      static_cast<std::size_t>(screen.width()) * static_cast<std::size_t>(screen.height());
  // Half of each channel: black at half opacity over the screen.
  std::transform(pixels, pixels + count, dimmed_pixels,
                 [](std::uint32_t pixel) { return (pixel >> 1) & 0x7F7F7F7Fu; });
  screen.bitmap_ = std::move(bitmap);
  screen.dimmed_ = std::move(dimmed);
  screen.pixels_ = pixels;
  return screen;
}

std::vector<std::uint8_t> FrozenScreen::CropAsDib(const ui::PixelRect& crop) const {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = crop.width;
  header.biHeight = crop.height;  // bottom-up, the form every BMP reader takes
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  const std::size_t row = static_cast<std::size_t>(crop.width) * 4;
  header.biSizeImage = static_cast<DWORD>(row * static_cast<std::size_t>(crop.height));
  std::vector<std::uint8_t> dib(sizeof header + header.biSizeImage);
  std::memcpy(dib.data(), &header, sizeof header);
  std::uint8_t* out = dib.data() + sizeof header;
  for (int y = crop.height - 1; y >= 0; --y, out += row) {
    const std::uint32_t* in = pixels_ +
                              static_cast<std::size_t>(crop.y + y) * static_cast<std::size_t>(width()) +
                              static_cast<std::size_t>(crop.x);
    for (int x = 0; x < crop.width; ++x) {
      // The screen's fourth byte is undefined; a reader taking it for alpha
      // must see the pixels opaque.
      const std::uint32_t pixel = in[x] | 0xFF000000u;
      std::memcpy(out + static_cast<std::size_t>(x) * 4, &pixel, 4);
    }
  }
  return dib;
}

CaptureOverlay::CaptureOverlay(HWND owner, UINT ended_message, FrozenScreen screen)
    : owner_(owner), ended_message_(ended_message), screen_(std::move(screen)) {}

CaptureOverlay::~CaptureOverlay() {
  if (window_ != nullptr) DestroyWindow(window_);
}

std::expected<std::unique_ptr<CaptureOverlay>, CaptureError> CaptureOverlay::Show(HINSTANCE instance,
                                                                                  HWND owner,
                                                                                  UINT ended_message,
                                                                                  FrozenScreen screen) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_CROSS);
  window_class.lpszClassName = kCaptureOverlayClass;
  // Registered by the first capture, and still there for the next.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(
        CaptureError{ui::CaptureFailure::kGrabFailed, DescribeLastError("RegisterClassEx")});
  }
  std::unique_ptr<CaptureOverlay> overlay(new CaptureOverlay(owner, ended_message, std::move(screen)));
  const RECT& bounds = overlay->screen_.bounds();
  // No owner: an owned window would go with the hidden main window. A tool
  // window: no button on the taskbar for a moment's overlay.
  if (CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kCaptureOverlayClass, L"", WS_POPUP, bounds.left,
                      bounds.top, overlay->screen_.width(), overlay->screen_.height(), nullptr, nullptr,
                      instance, overlay.get()) == nullptr) {
    return std::unexpected(
        CaptureError{ui::CaptureFailure::kGrabFailed, DescribeLastError("CreateWindowEx")});
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  const UINT dpi = GetDpiForWindow(overlay->window_);
  if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    overlay->font_.reset(CreateFontIndirectW(&metrics.lfMessageFont));
  }
  ShowWindow(overlay->window_, SW_SHOW);
  UpdateWindow(overlay->window_);
  // Esc must reach the overlay: the hotkey or the launch gave this program the foreground.
  SetForegroundWindow(overlay->window_);
  SetFocus(overlay->window_);
  return overlay;
}

LRESULT CALLBACK CaptureOverlay::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<CaptureOverlay*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<CaptureOverlay*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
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

LRESULT CaptureOverlay::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  // Client coordinates are the frozen screen's pixels; they go negative or
  // past the edge while the pointer is held outside the overlay.
  const POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT:
      Paint();
      return 0;
    case WM_LBUTTONDOWN:
      if (ended_) return 0;
      press_ = point;
      current_ = point;
      SetCapture(window_);
      InvalidateRect(window_, nullptr, FALSE);  // the whole screen was dimmed; now the selection is not
      return 0;
    case WM_MOUSEMOVE:
      if (press_ && !ended_) {
        RECT changed = DecoratedArea();
        current_ = point;
        const RECT now = DecoratedArea();
        UnionRect(&changed, &changed, &now);
        InvalidateRect(window_, &changed, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (press_ && !ended_) {
        selection_ =
            ui::SelectionToCrop(ToLogical(*press_), ToLogical(point), 1, screen_.width(), screen_.height());
        End(selection_.has_value());
      }
      return 0;
    case WM_RBUTTONDOWN:
      End(false);
      return 0;
    case WM_KEYDOWN:
      if (wparam == VK_ESCAPE) End(false);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

RECT CaptureOverlay::DecoratedArea() const {
  if (!press_) return {};
  const RECT selection = Normalized(*press_, current_);
  const UINT dpi = GetDpiForWindow(window_);
  // The frame lies on the selection's edge; the size's box above or inside it.
  return {selection.left - 1,
          selection.top - MulDiv(kLabelRoom.cy, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
          std::max(selection.right,
                   selection.left + MulDiv(kLabelRoom.cx, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)) +
              1,
          std::max(selection.bottom,
                   selection.top + MulDiv(kLabelRoom.cy, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)) +
              1};
}

void CaptureOverlay::Paint() {
  const PaintDc paint(window_);
  const RECT area = paint.area();
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return;
  // Drawn off the screen first, so that the selection never flickers dimmed.
  const MemoryDc buffer(CreateCompatibleDC(paint.get()));
  const Bitmap buffer_bitmap(CreateCompatibleBitmap(paint.get(), width, height));
  const MemoryDc source(CreateCompatibleDC(paint.get()));
  if (!buffer || !buffer_bitmap || !source) return;  // out of GDI resources: nothing better to draw
  const Selection buffer_selected(buffer.get(), buffer_bitmap.get());
  SetViewportOrgEx(buffer.get(), -area.left, -area.top, nullptr);
  {
    const Selection dimmed(source.get(), screen_.dimmed());
    BitBlt(buffer.get(), area.left, area.top, width, height, source.get(), area.left, area.top, SRCCOPY);
  }
  if (press_) {
    const RECT selection = Normalized(*press_, current_);
    {
      const Selection bright(source.get(), screen_.bitmap());
      BitBlt(buffer.get(), selection.left, selection.top, selection.right - selection.left,
             selection.bottom - selection.top, source.get(), selection.left, selection.top, SRCCOPY);
    }
    const Brush frame(CreateSolidBrush(kFrameColour));
    if (frame) FrameRect(buffer.get(), &selection, frame.get());

    const std::optional<ui::PixelRect> crop =
        ui::SelectionToCrop(ToLogical(*press_), ToLogical(current_), 1, screen_.width(), screen_.height());
    if (crop) {
      const std::wstring size = WideFromUtf8(ui::DescribeSelectionSize(*crop));
      const Selection font(buffer.get(),
                           font_ ? static_cast<HGDIOBJ>(font_.get()) : GetStockObject(DEFAULT_GUI_FONT));
      SIZE text{};
      GetTextExtentPoint32W(buffer.get(), size.c_str(), static_cast<int>(size.size()), &text);
      const int dpi = static_cast<int>(GetDpiForWindow(window_));
      const int padding = MulDiv(kLabelPadding, dpi, USER_DEFAULT_SCREEN_DPI);
      const int gap = MulDiv(kLabelGap, dpi, USER_DEFAULT_SCREEN_DPI);
      const SIZE box_size{text.cx + 2 * padding, text.cy + padding};
      // Above the selection, or inside it where the screen's edge leaves no room.
      POINT corner{selection.left, selection.top - box_size.cy - gap};
      if (corner.y < 0) corner = {selection.left + gap, selection.top + gap};
      RECT box{corner.x, corner.y, corner.x + box_size.cx, corner.y + box_size.cy};
      FillRect(buffer.get(), &box, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      SetTextColor(buffer.get(), RGB(255, 255, 255));
      SetBkMode(buffer.get(), TRANSPARENT);
      DrawTextW(buffer.get(), size.c_str(), static_cast<int>(size.size()), &box,
                DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
  }
  SetViewportOrgEx(buffer.get(), 0, 0, nullptr);
  BitBlt(paint.get(), area.left, area.top, width, height, buffer.get(), 0, 0, SRCCOPY);
}

void CaptureOverlay::End(bool selected) {
  if (ended_) return;
  ended_ = true;
  if (GetCapture() == window_) ReleaseCapture();
  ShowWindow(window_, SW_HIDE);
  // The owner destroys this overlay when it takes the message, outside this
  // window's own message handling.
  PostMessageW(owner_, ended_message_, selected ? 1 : 0, 0);
}

}  // namespace ulvexocr::win32
