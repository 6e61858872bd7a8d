#pragma once

// How the window and its controls are found from outside: by the window
// class and the control IDs (tests drive the real program this way).

namespace ulvexocr::win32 {

inline constexpr wchar_t kWindowClass[] = L"UlvexOcrDemoWindow";
// The screen capture's overlay, there only while the user selects.
inline constexpr wchar_t kCaptureOverlayClass[] = L"UlvexOcrCaptureOverlay";

enum ControlId : int {
  kPathEditId = 101,     // 编辑框1
  kOpenButtonId = 102,   // 按钮1 打开图片
  kStartButtonId = 103,  // 按钮2 开始识别
  kResultEditId = 104,   // 编辑框2
  kHintLabelId = 105,    // 透明标签1
};

}  // namespace ulvexocr::win32
