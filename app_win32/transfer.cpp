/*
 * Moves data between Windows and the app's ui::Offer. Dropped and clipboard file lists become
 * UTF-8 paths, and clipboard images come out as packed DIB bytes copied while their block is
 * locked. Text goes onto the clipboard as a null-terminated UTF-16 block. Each clipboard function
 * opens the clipboard through an OpenedClipboard that lasts for that function, and returns an
 * empty or error result when it cannot open it.
 */
#include "app_win32/transfer.h"

#include <shellapi.h>

#include <cwchar>
#include <string>

#include "app_win32/handles.h"
#include "encoding/utf16.h"

namespace ulvexocr::win32 {
namespace {

// A global memory block, locked while this lives.
class LockedGlobal {
 public:
  // Locks only a non-null handle. When the handle is null or the lock fails, data_ is null, size()
  // is 0 and the destructor unlocks nothing, so each successful lock gets exactly one unlock.
  explicit LockedGlobal(HGLOBAL memory)
      : memory_(memory), data_(memory != nullptr ? GlobalLock(memory) : nullptr) {}
  ~LockedGlobal() {
    if (data_ != nullptr) GlobalUnlock(memory_);
  }
  LockedGlobal(const LockedGlobal&) = delete;
  LockedGlobal& operator=(const LockedGlobal&) = delete;
  const void* data() const { return data_; }
  // GlobalSize gives the block's size as allocated.
  std::size_t size() const { return data_ != nullptr ? GlobalSize(memory_) : 0; }

 private:
  HGLOBAL memory_;
  void* data_;
};

std::vector<ui::Offer::Url> FilesOf(HDROP drop) {
  std::vector<ui::Offer::Url> files;
  // Index 0xFFFFFFFF asks for the number of files instead of a name.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // With a null buffer the call returns the name's length without its terminator. A length of 0
    // leaves path empty and the entry is skipped.
    std::wstring path(DragQueryFileW(drop, i, nullptr, 0), L'\0');
    if (path.empty()) continue;
    // The buffer length passed is size+1, so the terminator lands in the string's own terminating
    // slot and the last character of the path is not lost.
    DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size() + 1));
    std::string utf8 = Utf8FromWide(path);
    // Both members of the Url get the same UTF-8 path.
    files.push_back({utf8, utf8});
  }
  return files;
}

}  // namespace

ui::Offer ReadDroppedFiles(HDROP drop) {
  ui::Offer offer;
  offer.urls = FilesOf(drop);
  return offer;
}

ui::Offer ReadClipboardOffer(HWND owner) {
  ui::Offer offer;
  const OpenedClipboard clipboard(owner);
  // When the clipboard cannot be opened, the offer is empty: no files, no image, no text.
  if (!clipboard) return offer;
  if (IsClipboardFormatAvailable(CF_HDROP)) {
    // The clipboard's handle stays the clipboard's: no DragFinish.
    if (const auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP)); drop != nullptr) {
      offer.urls = FilesOf(drop);
    }
  }
  // These checks run whether or not files were found, so one offer can carry files, an image and
  // text at once.
  offer.has_image = IsClipboardFormatAvailable(CF_DIBV5) || IsClipboardFormatAvailable(CF_DIB);
  offer.has_text = IsClipboardFormatAvailable(CF_UNICODETEXT);
  return offer;
}

std::vector<std::uint8_t> ReadClipboardImage(HWND owner) {
  const OpenedClipboard clipboard(owner);
  if (!clipboard) return {};
  // The V5 header carries the alpha mask and the colour space that CF_DIB may lose.
  for (const UINT format : {CF_DIBV5, CF_DIB}) {
    if (!IsClipboardFormatAvailable(format)) continue;
    // The handle stays the clipboard's; it is only locked and unlocked here. The bytes are copied
    // while it is locked and the clipboard is open.
    const LockedGlobal dib(GetClipboardData(format));
    // A format whose block cannot be locked falls through to the next format in the list.
    if (dib.data() == nullptr) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(dib.data());
    return std::vector<std::uint8_t>(bytes, bytes + dib.size());
  }
  return {};
}

std::expected<void, std::string> WriteClipboardText(HWND owner, std::wstring_view text) {
  // One extra wchar_t holds the terminator: five characters take (5 + 1) × 2 = 12 bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  // SetClipboardData needs a movable block, hence GMEM_MOVEABLE.
  GlobalMemory memory(GlobalAlloc(GMEM_MOVEABLE, bytes));
  if (!memory) return std::unexpected("GlobalAlloc: out of memory");
  if (void* data = GlobalLock(memory.get()); data != nullptr) {
    std::wmemcpy(static_cast<wchar_t*>(data), text.data(), text.size());
    static_cast<wchar_t*>(data)[text.size()] = L'\0';
    GlobalUnlock(memory.get());
  } else {
    return std::unexpected("GlobalLock failed");
  }
  // Clipboard managers open the clipboard for a moment after every change:
  // a short wait, as every careful writer does, before giving up.
  for (int attempt = 0;; ++attempt) {
    const OpenedClipboard clipboard(owner);
    if (!clipboard) {
      if (attempt == 10) {
        // GetLastError is read right after the failed open, before anything else can change it.
        return std::unexpected("OpenClipboard failed (error " + std::to_string(GetLastError()) + ")");
      }
      Sleep(20);
      continue;
    }
    // Emptying the clipboard drops what it held and makes owner the clipboard's owner, which
    // SetClipboardData needs.
    if (!EmptyClipboard()) return std::unexpected("EmptyClipboard failed");
    // Until release() below, memory still holds the block, including on this error return.
    if (SetClipboardData(CF_UNICODETEXT, memory.get()) == nullptr) {
      return std::unexpected("SetClipboardData failed (error " + std::to_string(GetLastError()) + ")");
    }
    memory.release();  // the clipboard's now
    return {};
  }
}

}  // namespace ulvexocr::win32
