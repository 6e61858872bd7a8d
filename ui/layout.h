#pragma once

// The window's geometry, the same for both windows: device-independent
// pixels (96 per inch) relative to the client area.
namespace ulvexocr::ui {

struct ControlRect {
  int x, y, width, height;
};

inline constexpr int kWindowX = 50;
inline constexpr int kWindowY = 50;
inline constexpr int kClientWidth = 392;
inline constexpr int kClientHeight = 384;
inline constexpr ControlRect kPathEditRect{2, 3, 208, 24};
inline constexpr ControlRect kOpenButtonRect{212, 3, 88, 24};
inline constexpr ControlRect kStartButtonRect{303, 3, 88, 24};
inline constexpr ControlRect kResultEditRect{0, 32, 392, 328};
inline constexpr ControlRect kHintLabelRect{0, 360, 392, 24};
// The red hint's text height.
inline constexpr int kHintPixelSize = 16;

}  // namespace ulvexocr::ui
