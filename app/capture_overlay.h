#pragma once

#include <QImage>
#include <QPointF>
#include <QWidget>
#include <optional>

namespace ulvexocr {

// One screen's full-screen overlay during a capture: shows the screen as it
// was frozen, dimmed, and lets the user drag a rectangle over it, shown
// undimmed with its size in real pixels. Esc, a right click or a click
// without a drag cancels.
class CaptureOverlay : public QWidget {
  Q_OBJECT

 public:
  // `screen` carries its device pixel ratio, the real pixels per logical one.
  explicit CaptureOverlay(QImage screen, QWidget* parent = nullptr);

  const QImage& frozenScreen() const { return screen_; }

 signals:
  // The selected part of the frozen screen, in its real pixels.
  void selected(const QImage& region);
  void cancelled();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QImage screen_;
  std::optional<QPointF> pressed_;
  QPointF current_;
};

}  // namespace ulvexocr
