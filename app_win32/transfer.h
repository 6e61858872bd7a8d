#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ui/commands.h"

namespace ulvexocr::win32 {

// What a drop (WM_DROPFILES) offers: its files, in their order.
ui::Offer ReadDroppedFiles(HDROP drop);

// What the clipboard offers: files (CF_HDROP), an image (CF_DIBV5 or CF_DIB)
// and text (CF_UNICODETEXT). Nothing when another program holds the clipboard.
ui::Offer ReadClipboardOffer(HWND owner);

// The clipboard's image as a packed DIB (the header, the colour table or
// masks, the pixels), as CF_DIBV5 where offered, else CF_DIB; empty when it
// has none or can't be opened.
std::vector<std::uint8_t> ReadClipboardImage(HWND owner);

// Puts `text` on the clipboard as Unicode text (CF_UNICODETEXT), in place of
// what it held. Gives why not when another program keeps the clipboard open
// or Windows refuses.
std::expected<void, std::string> WriteClipboardText(HWND owner, std::wstring_view text);

}  // namespace ulvexocr::win32
