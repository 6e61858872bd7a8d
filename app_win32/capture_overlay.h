#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_win32/handles.h"
#include "ui/capture.h"
#include "ui/messages.h"

namespace ulvexocr::win32 {

// Why the screen could not be frozen: the kind, and the system's words.
struct CaptureError {
  ui::CaptureFailure failure;
  std::string detail;
};

// The whole virtual screen (every monitor) as it was when Take() ran, in
// real pixels: the program is per-monitor DPI aware, so Windows scales
// nothing.
class FrozenScreen {
 public:
  // Reads the screen now. kNoScreen when there is none, kGrabFailed with
  // the failing step when it cannot be read.
  static std::expected<FrozenScreen, CaptureError> Take();

  // The virtual screen in screen coordinates (its left and top may be negative).
  const RECT& bounds() const { return bounds_; }
  int width() const { return bounds_.right - bounds_.left; }
  int height() const { return bounds_.bottom - bounds_.top; }
  // A 32-bit top-down DIB section.
  HBITMAP bitmap() const { return bitmap_.get(); }
  // The same at half brightness, for all around the selection.
  HBITMAP dimmed() const { return dimmed_.get(); }

  // `crop` (inside the screen, as SelectionToCrop gives it) as a packed DIB:
  // a BITMAPINFOHEADER and opaque 32-bit bottom-up rows, what SaveDibAsPng takes.
  std::vector<std::uint8_t> CropAsDib(const ui::PixelRect& crop) const;

 private:
  FrozenScreen() = default;

  RECT bounds_{};
  Bitmap bitmap_;
  Bitmap dimmed_;
  // Owned by bitmap_: its pixels, width() × height(), BGRX.
  const std::uint32_t* pixels_ = nullptr;
};

// The capture's overlay: one borderless topmost window over the whole
// virtual screen that shows it frozen and dimmed, and the selection that the
// user drags with the left button undimmed, framed and with its size. Ends
// with a release after a drag (selected), or Esc, a right click or a click
// without a drag (cancelled): then it hides and posts `ended_message` to the
// window that asked for it, which destroys it.
class CaptureOverlay {
 public:
  static std::expected<std::unique_ptr<CaptureOverlay>, CaptureError> Show(HINSTANCE instance, HWND owner,
                                                                           UINT ended_message,
                                                                           FrozenScreen screen);
  ~CaptureOverlay();
  CaptureOverlay(const CaptureOverlay&) = delete;
  CaptureOverlay& operator=(const CaptureOverlay&) = delete;

  // The selection in the frozen screen's pixels, once the user has made one.
  const std::optional<ui::PixelRect>& selection() const { return selection_; }
  const FrozenScreen& screen() const { return screen_; }

 private:
  CaptureOverlay(HWND owner, UINT ended_message, FrozenScreen screen);
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void Paint();
  // The part of the overlay that the selection from press_ to current_
  // draws on: the selection, its frame and its size.
  RECT DecoratedArea() const;
  void End(bool selected);

  HWND owner_;
  UINT ended_message_;
  FrozenScreen screen_;
  HWND window_ = nullptr;
  Font font_;
  std::optional<POINT> press_;
  POINT current_{};
  std::optional<ui::PixelRect> selection_;
  bool ended_ = false;
};

}  // namespace ulvexocr::win32
