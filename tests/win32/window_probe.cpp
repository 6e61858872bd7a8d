// Reads the demo window of another process, for the test that drives the
// real program under Wine: its layout, and the lines in 编辑框2 once a
// recognition has ended. Output in UTF-8.
//
//   window_probe layout [SECONDS]  waits for the window; prints the client
//                                  size and each control's class, rectangle,
//                                  screen centre and text
//   window_probe resources         prints the icon's entries, the version
//                                  record and whether the manifest is there,
//                                  from the window's program
//   window_probe result [SECONDS]  waits until a recognition has ended;
//                                  prints 编辑框2, or the warning shown
//                                  instead (exit status 1)
//   window_probe idle [SECONDS]    the same, once the window takes commands
//                                  again, whatever 编辑框2 holds
//   window_probe busy [SECONDS]    waits until a recognition runs
//   window_probe clear             empties 编辑框2, so that `result` waits
//                                  for the next recognition's lines
//   window_probe dialog [SECONDS]  waits for a dialog of the window (the
//                                  open-file dialog, a message box); prints
//                                  its title
//   window_probe no-dialog [SECONDS]  waits until the window shows none
//   window_probe dismiss           closes the warning the window shows
//   window_probe close             asks the window to close (WM_CLOSE)
//   window_probe copy-file PATH    puts the file on the clipboard (CF_HDROP)
//   window_probe copy-image PATH   puts the decoded image on the clipboard
//                                  as a bottom-up 32-bit DIB (CF_DIB)
//   window_probe clipboard         prints the clipboard's text (CF_UNICODETEXT)
//   window_probe show-page PATH X Y SECONDS  shows the decoded image in a
//                                  borderless window at X,Y, pixel for pixel,
//                                  for SECONDS; prints "shown" once it is up
//   window_probe overlay [SECONDS]     waits for the capture's overlay; prints
//                                  its rectangle
//   window_probe no-overlay [SECONDS]  waits until there is none
//   window_probe box [SECONDS]     waits for a message box with no owner,
//                                  titled as the window; prints its text
//                                  and closes it
//   window_probe hold-hotkey SECONDS   holds the global hotkey Ctrl+Alt+A, as
//                                  another program may; prints "held"
// Exit status 2 when the wait times out.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <shlobj.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_win32/controls.h"

namespace {

using namespace ulvexocr::win32;
using Microsoft::WRL::ComPtr;

struct Control {
  ControlId id;
  const char* name;
};
constexpr Control kControls[] = {{kPathEditId, "编辑框1"},
                                 {kOpenButtonId, "按钮1"},
                                 {kStartButtonId, "按钮2"},
                                 {kResultEditId, "编辑框2"},
                                 {kHintLabelId, "透明标签1"}};

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void Print(std::wstring_view text) {
  if (text.empty()) return;
  const int size = static_cast<int>(text.size());
  std::string utf8(static_cast<std::size_t>(
                       WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                      nullptr);
  Print(utf8);
}

// WM_GETTEXT, which Windows carries across processes.
std::wstring TextOf(HWND window) {
  const auto length = static_cast<std::size_t>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
  std::wstring text(length + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
  return text;
}

// A dialog that the window shows (a message box, the open-file dialog), if any.
HWND FindDialog(HWND owner) {
  struct Search {
    HWND owner;
    HWND found;
  } search{owner, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (GetWindow(window, GW_OWNER) == search->owner && IsWindowVisible(window) &&
            std::wcscmp(name, L"#32770") == 0) {
          search->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

template <typename Ready>
bool WaitFor(DWORD seconds, Ready ready) {
  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
  while (!ready()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(100);
  }
  return true;
}

int PrintLayout(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  RECT frame;
  GetWindowRect(window, &frame);
  char size[128];
  std::snprintf(size, sizeof size, "window %ldx%ld frame %ld,%ld %ldx%ld title ", client.right, client.bottom,
                frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
  Print(size);
  Print(TextOf(window));
  Print("\n");
  for (const Control& control : kControls) {
    const HWND item = GetDlgItem(window, control.id);
    if (item == nullptr) {
      Print(control.name);
      Print(" missing\n");
      continue;
    }
    wchar_t name[32] = {};
    GetClassNameW(item, name, 32);
    RECT rect;
    GetWindowRect(item, &rect);
    const POINT centre{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
    const LONG style = GetWindowLongW(item, GWL_STYLE);
    char geometry[128];
    std::snprintf(geometry, sizeof geometry, " %ld,%ld %ldx%ld%s centre %ld,%ld text ", rect.left, rect.top,
                  rect.right - rect.left, rect.bottom - rect.top,
                  (style & (WS_VSCROLL | WS_HSCROLL)) != 0 ? " scrollbars" : "", centre.x, centre.y);
    Print(control.name);
    Print(" ");
    Print(std::wstring_view(name));
    Print(geometry);
    Print(TextOf(item));
    Print("\n");
  }
  return 0;
}

// Waits until a recognition has ended (`until_idle` false: until one has
// ended with lines in 编辑框2; true: until the window takes commands again,
// whatever 编辑框2 holds), then prints 编辑框2, or the warning shown instead.
int PrintResult(HWND window, DWORD seconds, bool until_idle) {
  const HWND result = GetDlgItem(window, kResultEditId);
  const HWND start = GetDlgItem(window, kStartButtonId);
  HWND warning = nullptr;
  // 编辑框2 is emptied when a recognition starts and filled when it ends.
  if (!WaitFor(seconds, [&] {
        warning = FindDialog(window);
        return warning != nullptr ||
               (IsWindowEnabled(start) && (until_idle || SendMessageW(result, WM_GETTEXTLENGTH, 0, 0) > 0));
      })) {
    Print("no result within " + std::to_string(seconds) + " s\n");
    return 2;
  }
  if (warning != nullptr) {
    Print("warning: ");
    Print(TextOf(GetDlgItem(warning, 0xFFFF)));  // the message box's text
    Print("\n");
    return 1;
  }
  Print(TextOf(result));
  Print("\n");
  return 0;
}

// Waits until a recognition runs: 开始识别 is disabled meanwhile.
int WaitUntilBusy(HWND window, DWORD seconds) {
  const HWND start = GetDlgItem(window, kStartButtonId);
  if (!WaitFor(seconds, [&] { return !IsWindowEnabled(start); })) {
    Print("no recognition started within " + std::to_string(seconds) + " s\n");
    return 2;
  }
  return 0;
}

// The resources of the program behind `window`: each entry of its icon 1,
// its version record and whether it carries manifest 1.
int PrintResources(HWND window) {
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  std::wstring program(MAX_PATH * 4, L'\0');
  DWORD length = static_cast<DWORD>(program.size());
  const bool named = process != nullptr && QueryFullProcessImageNameW(process, 0, program.data(), &length);
  if (process != nullptr) CloseHandle(process);
  if (!named) {
    Print("the window's program is unknown\n");
    return 1;
  }
  program.resize(length);
  const HMODULE module =
      LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    Print("cannot read the program's resources\n");
    return 1;
  }
  // The icon group: a header of three WORDs, then 14-byte entries.
  if (const HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
      group != nullptr) {
    const auto* data = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, group)));
    const DWORD size = SizeofResource(module, group);
    WORD count = 0;
    if (data != nullptr && size >= 6) std::memcpy(&count, data + 4, 2);
    for (WORD i = 0; i < count && 6u + 14u * (i + 1u) <= size; ++i) {
      const std::uint8_t* entry = data + 6 + 14 * i;
      WORD bits = 0;
      std::memcpy(&bits, entry + 6, 2);
      // A width or height of 0 stands for 256.
      Print("icon " + std::to_string(entry[0] == 0 ? 256 : entry[0]) + "x" +
            std::to_string(entry[1] == 0 ? 256 : entry[1]) + " " + std::to_string(bits) + " bits\n");
    }
  }
  if (const HRSRC record = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
      record != nullptr) {
    const auto* data = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, record)));
    // A copy: VerQueryValue wants a block it may write to.
    std::vector<std::uint8_t> block(data, data + SizeofResource(module, record));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    wchar_t* product = nullptr;
    UINT product_size = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) &&
        VerQueryValueW(block.data(), L"\\StringFileInfo\\080404b0\\ProductName",
                       reinterpret_cast<void**>(&product), &product_size)) {
      char version[64];
      std::snprintf(version, sizeof version, "version %d.%d.%d.%d ", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS));
      Print(version);
      Print(std::wstring_view(product));
      Print(" (Chinese, PRC)\n");
    }
  }
  if (FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) != nullptr) Print("manifest\n");
  FreeLibrary(module);
  return 0;
}

// The clipboard, open while this lives.
class OpenedClipboard {
 public:
  OpenedClipboard() : open_(OpenClipboard(nullptr) != FALSE) {}
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

// Puts `size` bytes made by `fill` on the clipboard as `format`, alone.
template <typename Fill>
int PutOnClipboard(UINT format, std::size_t size, Fill fill) {
  const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (memory == nullptr) return 1;
  fill(static_cast<std::uint8_t*>(GlobalLock(memory)));
  GlobalUnlock(memory);
  const OpenedClipboard clipboard;
  // Once set, the memory is the clipboard's.
  if (!clipboard || !EmptyClipboard() || SetClipboardData(format, memory) == nullptr) {
    GlobalFree(memory);
    Print("the clipboard refused the data\n");
    return 1;
  }
  return 0;
}

// A file list (CF_HDROP), as a file manager's Copy leaves it.
int CopyFile(std::wstring_view path) {
  const std::size_t names = (path.size() + 2) * sizeof(wchar_t);  // the list ends with an empty name
  return PutOnClipboard(CF_HDROP, sizeof(DROPFILES) + names, [&](std::uint8_t* data) {
    DROPFILES header{};
    header.pFiles = sizeof header;
    header.fWide = TRUE;
    std::memcpy(data, &header, sizeof header);
    std::memcpy(data + sizeof header, path.data(), path.size() * sizeof(wchar_t));
  });
}

struct DecodedImage {
  UINT width = 0;
  UINT height = 0;
  std::vector<std::uint8_t> pixels;  // top-down BGRA rows
};

// The image file at `path`, decoded; nothing (and the reason printed) when it can't be.
std::optional<DecodedImage> DecodeImage(const wchar_t* path) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return std::nullopt;
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  UINT width = 0, height = 0;
  HRESULT result =
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (SUCCEEDED(result)) {
    result = factory->CreateDecoderFromFilename(path, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                &decoder);
  }
  if (SUCCEEDED(result)) result = decoder->GetFrame(0, &frame);
  if (SUCCEEDED(result)) result = frame->GetSize(&width, &height);
  if (SUCCEEDED(result)) result = factory->CreateFormatConverter(&converter);
  if (SUCCEEDED(result)) {
    result = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                   nullptr, 0.0, WICBitmapPaletteTypeCustom);
  }
  const UINT stride = width * 4;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  if (SUCCEEDED(result)) {
    result = converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data());
  }
  if (FAILED(result)) {
    char code[64];
    std::snprintf(code, sizeof code, "cannot decode the image (0x%08lX)\n",
                  static_cast<unsigned long>(result));
    Print(code);
    return std::nullopt;
  }
  return DecodedImage{width, height, std::move(pixels)};
}

// The image file at `path`, decoded, as a bottom-up 32-bit DIB (CF_DIB), as
// a screenshot tool leaves it.
int CopyImage(const wchar_t* path) {
  std::optional<DecodedImage> image = DecodeImage(path);
  if (!image) return 1;
  const UINT width = image->width;
  const UINT height = image->height;
  const UINT stride = width * 4;
  const std::vector<std::uint8_t>& pixels = image->pixels;
  return PutOnClipboard(CF_DIB, sizeof(BITMAPINFOHEADER) + pixels.size(), [&](std::uint8_t* data) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = static_cast<LONG>(width);
    header.biHeight = static_cast<LONG>(height);  // bottom-up
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(pixels.size());
    std::memcpy(data, &header, sizeof header);
    for (UINT y = 0; y < height; ++y) {
      std::memcpy(data + sizeof header + static_cast<std::size_t>(y) * stride,
                  pixels.data() + static_cast<std::size_t>(height - 1 - y) * stride, stride);
    }
  });
}

// The clipboard's text, as another program pasting it would read it.
int PrintClipboard() {
  const OpenedClipboard clipboard;
  const HANDLE text = clipboard ? GetClipboardData(CF_UNICODETEXT) : nullptr;
  const auto* data = text != nullptr ? static_cast<const wchar_t*>(GlobalLock(text)) : nullptr;
  if (data == nullptr) {
    Print("no text on the clipboard\n");
    return 1;
  }
  Print(std::wstring_view(data));
  GlobalUnlock(text);
  Print("\n");
  return 0;
}

// The page window: the decoded image, drawn as it is.
LRESULT CALLBACK PageProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    const auto* image = reinterpret_cast<const DecodedImage*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    PAINTSTRUCT paint;
    const HDC device = BeginPaint(window, &paint);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(image->width);
    info.bmiHeader.biHeight = -static_cast<LONG>(image->height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(device, 0, 0, image->width, image->height, 0, 0, 0, image->height, image->pixels.data(),
                      &info, DIB_RGB_COLORS);
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int ShowPage(const wchar_t* path, int x, int y, DWORD seconds) {
  const std::optional<DecodedImage> image = DecodeImage(path);
  if (!image) return 1;
  WNDCLASSEXW page_class{};
  page_class.cbSize = sizeof page_class;
  page_class.lpfnWndProc = PageProcedure;
  page_class.hInstance = GetModuleHandleW(nullptr);
  page_class.lpszClassName = L"UlvexOcrProbePage";
  RegisterClassExW(&page_class);
  const HWND window =
      CreateWindowExW(0, page_class.lpszClassName, L"page", WS_POPUP, x, y, static_cast<int>(image->width),
                      static_cast<int>(image->height), nullptr, nullptr, page_class.hInstance, nullptr);
  if (window == nullptr) {
    Print("no page window\n");
    return 1;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&*image));
  ShowWindow(window, SW_SHOWNOACTIVATE);
  UpdateWindow(window);
  Print("shown\n");
  std::fflush(stdout);
  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
  MSG message;
  while (GetTickCount64() < deadline) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  }
  DestroyWindow(window);
  return 0;
}

int HoldHotkey(DWORD seconds) {
  if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'A')) {
    Print("the hotkey is taken already\n");
    return 1;
  }
  Print("held\n");
  std::fflush(stdout);
  Sleep(seconds * 1000);
  UnregisterHotKey(nullptr, 1);
  return 0;
}

// A message box that the program shows before it has a window.
int CloseLoneBox(DWORD seconds) {
  HWND box = nullptr;
  if (!WaitFor(seconds, [&] { return (box = FindWindowW(L"#32770", L"UlvexOCR模块 Demo")) != nullptr; })) {
    Print("no message box\n");
    return 2;
  }
  Print(TextOf(GetDlgItem(box, 0xFFFF)));
  Print("\n");
  return PostMessageW(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
}

// Waits until the capture's overlay is up (`wanted`) or gone; prints its rectangle.
int WaitForOverlay(DWORD seconds, bool wanted) {
  HWND overlay = nullptr;
  if (!WaitFor(seconds, [&] {
        overlay = FindWindowW(kCaptureOverlayClass, nullptr);
        return (overlay != nullptr && IsWindowVisible(overlay)) == wanted;
      })) {
    Print(wanted ? "no overlay\n" : "the overlay stays\n");
    return 2;
  }
  if (wanted) {
    RECT rect;
    GetWindowRect(overlay, &rect);
    char text[96];
    std::snprintf(text, sizeof text, "overlay %ld,%ld %ldx%ld\n", rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top);
    Print(text);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  _setmode(_fileno(stdout), _O_BINARY);
  // Real pixels, as the per-monitor aware window has them, not the 96-dpi
  // coordinates that Windows makes up for programs unaware of the DPI.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const std::wstring_view command = argc > 1 ? argv[1] : L"";
  if (command == L"copy-file" && argc == 3) return CopyFile(argv[2]);
  if (command == L"copy-image" && argc == 3) return CopyImage(argv[2]);
  if (command == L"clipboard") return PrintClipboard();
  if (command == L"show-page" && argc == 6) {
    return ShowPage(argv[2], static_cast<int>(std::wcstol(argv[3], nullptr, 10)),
                    static_cast<int>(std::wcstol(argv[4], nullptr, 10)),
                    static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10)));
  }
  const DWORD seconds = argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : 30;
  if (command == L"hold-hotkey") return HoldHotkey(seconds);
  if (command == L"box") return CloseLoneBox(seconds);
  if (command == L"overlay" || command == L"no-overlay")
    return WaitForOverlay(seconds, command == L"overlay");
  constexpr std::wstring_view kCommands[] = {L"layout", L"resources", L"result",    L"idle",    L"busy",
                                             L"clear",  L"dialog",    L"no-dialog", L"dismiss", L"close"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    Print(
        "usage: window_probe layout|resources|result|idle|busy|clear|dialog|no-dialog|dismiss|close "
        "[SECONDS]\n"
        "       window_probe copy-file|copy-image PATH\n"
        "       window_probe clipboard\n"
        "       window_probe show-page PATH X Y SECONDS\n"
        "       window_probe overlay|no-overlay|box|hold-hotkey [SECONDS]\n");
    return 64;
  }
  HWND window = nullptr;
  // Visible: the window shows itself once it is laid out.
  if (!WaitFor(seconds, [&] {
        window = FindWindowW(kWindowClass, nullptr);
        return window != nullptr && IsWindowVisible(window);
      })) {
    Print("no demo window within " + std::to_string(seconds) + " s\n");
    return 2;
  }
  if (command == L"layout") return PrintLayout(window);
  if (command == L"resources") return PrintResources(window);
  if (command == L"result" || command == L"idle") return PrintResult(window, seconds, command == L"idle");
  if (command == L"busy") return WaitUntilBusy(window, seconds);
  if (command == L"close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  if (command == L"dialog" || command == L"no-dialog") {
    HWND dialog = nullptr;
    const bool wanted = command == L"dialog";
    if (!WaitFor(seconds, [&] { return ((dialog = FindDialog(window)) != nullptr) == wanted; })) {
      Print(wanted ? "no dialog\n" : "a dialog stays\n");
      return 2;
    }
    if (wanted) {
      Print(TextOf(dialog));
      Print("\n");
    }
    return 0;
  }
  if (command == L"clear") {
    SendMessageW(GetDlgItem(window, kResultEditId), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    return 0;
  }
  const HWND warning = FindDialog(window);
  if (warning == nullptr) {
    Print("no warning to dismiss\n");
    return 1;
  }
  return PostMessageW(warning, WM_COMMAND, IDOK, 0) ? 0 : 1;
}
