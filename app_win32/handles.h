#pragma once

// Owners for the Win32 handles the window holds: each frees its handle
// exactly once, copies are deleted and a moved-from owner holds nothing.

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace ulvexocr::win32 {

// A GDI object (font, bitmap, pen, brush, region): DeleteObject.
struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
template <typename Handle>
using GdiObject = std::unique_ptr<std::remove_pointer_t<Handle>, GdiObjectDeleter>;
using Font = GdiObject<HFONT>;
using Bitmap = GdiObject<HBITMAP>;
using Brush = GdiObject<HBRUSH>;
using Pen = GdiObject<HPEN>;

// A memory device context from CreateCompatibleDC: DeleteDC.
struct MemoryDcDeleter {
  void operator()(HDC device) const { DeleteDC(device); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, MemoryDcDeleter>;

// Memory from LocalAlloc, or that a function such as CommandLineToArgvW
// hands over: LocalFree.
struct LocalMemoryDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalMemoryDeleter>;

// Memory from GlobalAlloc that is ours until release() gives it away (to
// the clipboard, say): GlobalFree.
struct GlobalMemoryDeleter {
  void operator()(void* memory) const { GlobalFree(memory); }
};
using GlobalMemory = std::unique_ptr<void, GlobalMemoryDeleter>;

// A device context of a window (nullptr: the whole screen) from GetDC,
// released with ReleaseDC.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), device_(GetDC(window)) {}
  ~WindowDc() {
    if (device_ != nullptr) ReleaseDC(window_, device_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return device_; }

 private:
  HWND window_;
  HDC device_;
};

// BeginPaint's device context, ended with EndPaint.
class PaintDc {
 public:
  explicit PaintDc(HWND window) : window_(window), device_(BeginPaint(window, &paint_)) {}
  ~PaintDc() { EndPaint(window_, &paint_); }
  PaintDc(const PaintDc&) = delete;
  PaintDc& operator=(const PaintDc&) = delete;
  HDC get() const { return device_; }
  const RECT& area() const { return paint_.rcPaint; }

 private:
  HWND window_;
  PAINTSTRUCT paint_{};
  HDC device_;
};

// An object selected into a device context, with the one it replaced put
// back when this goes (a GDI object must not be deleted while selected).
class Selection {
 public:
  Selection(HDC device, HGDIOBJ object) : device_(device), previous_(SelectObject(device, object)) {}
  ~Selection() {
    if (previous_ != nullptr && previous_ != HGDI_ERROR) SelectObject(device_, previous_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  HDC device_;
  HGDIOBJ previous_;
};

// The clipboard, open while this lives.
class OpenedClipboard {
 public:
  explicit OpenedClipboard(HWND owner) : open_(OpenClipboard(owner) != FALSE) {}
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

// A global hotkey of a window, from RegisterHotKey, unregistered when this
// goes (which must be before the window is destroyed).
class RegisteredHotkey {
 public:
  RegisteredHotkey() = default;
  // Takes hotkey `id` of `window`, which RegisterHotKey has just registered.
  RegisteredHotkey(HWND window, int id) : window_(window), id_(id) {}
  ~RegisteredHotkey() { reset(); }
  RegisteredHotkey(RegisteredHotkey&& other) noexcept
      : window_(std::exchange(other.window_, nullptr)), id_(other.id_) {}
  RegisteredHotkey& operator=(RegisteredHotkey&& other) noexcept {
    if (this != &other) {
      reset();
      window_ = std::exchange(other.window_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  void reset() {
    if (window_ != nullptr) UnregisterHotKey(std::exchange(window_, nullptr), id_);
  }
  explicit operator bool() const { return window_ != nullptr; }

 private:
  HWND window_ = nullptr;
  int id_ = 0;
};

}  // namespace ulvexocr::win32
