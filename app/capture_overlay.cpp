/*
 * Shows a frozen screen image across a frameless, always-on-top window, dims it, and lets a
 * left-button drag pick a rectangle whose real-pixel crop is emitted. A left press records
 * `pressed_` and `current_`, moves update `current_` while `pressed_` is set, and paintEvent
 * redraws from those two points. A release turns both points into a crop with ui::SelectionToCrop,
 * using the image's device pixel ratio and pixel size, and clears `pressed_`. A right click, Esc,
 * or a selection that SelectionToCrop rejects emits cancelled instead.
 */
#include "app/capture_overlay.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <utility>

#include "ui/capture.h"

namespace ulvexocr {
namespace {

// Half-transparent black laid over every part of the screen outside the selection.
constexpr QColor kDim{0, 0, 0, 128};
constexpr QColor kFrame{0, 120, 215};

ui::LogicalPoint ToLogical(QPointF point) { return {point.x(), point.y()}; }

}  // namespace

CaptureOverlay::CaptureOverlay(QImage screen, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      screen_(std::move(screen)) {
  setObjectName(QStringLiteral("截图遮罩"));
  // The main window decides when the program ends, not an overlay going away.
  setAttribute(Qt::WA_QuitOnClose, false);
  // Closing leaves the object alive, so a pointer held to it stays valid after close.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setCursor(Qt::CrossCursor);
  // Move events arrive even with no button held; mouseMoveEvent drops them until a left press sets
  // `pressed_`.
  setMouseTracking(true);
  // Needed for Esc to reach keyPressEvent.
  setFocusPolicy(Qt::StrongFocus);
}

void CaptureOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The frozen image is stretched to the widget's rectangle, so logical widget points map onto it
  // through its device pixel ratio.
  painter.drawImage(rect(), screen_);
  if (!pressed_) {
    painter.fillRect(rect(), kDim);
    return;
  }
  const QRectF selection = QRectF(*pressed_, current_).normalized();
  // Dim all around the selection, leaving it as the screen was.
  QRegion dimmed(rect());
  // toAlignedRect rounds outward to whole pixels, so the undimmed hole covers every partly
  // selected pixel.
  dimmed -= selection.toAlignedRect();
  painter.setClipRegion(dimmed);
  painter.fillRect(rect(), kDim);
  painter.setClipping(false);
  painter.setPen(QPen(kFrame, 1));
  // Shrinking by one pixel on the right and bottom keeps the 1-pixel frame inside the selection's
  // edges.
  painter.drawRect(selection.adjusted(0, 0, -1, -1));

  // The same conversion as on release, so the label shows the size that releasing here would cut.
  const std::optional<ui::PixelRect> crop =
      ui::SelectionToCrop(ToLogical(*pressed_), ToLogical(current_), screen_.devicePixelRatio(),
                          screen_.width(), screen_.height());
  if (!crop) return;
  const QString size = QString::fromStdString(ui::DescribeSelectionSize(*crop));
  // Pads the text by 4 pixels left and right and 2 above and below; text measuring 60×14 gives a
  // 68×18 box.
  const QRect textRect = painter.fontMetrics().boundingRect(size).adjusted(-4, -2, 4, 2);
  // Above the selection, or inside it where the screen's edge leaves no room.
  QPoint corner = selection.topLeft().toPoint() - QPoint(0, textRect.height() + 2);
  // With the selection's top at y = 10 and an 18-pixel box, the corner would sit at y = -10, so
  // the box moves to 2 pixels inside the selection's top-left corner.
  if (corner.y() < 0) corner = selection.topLeft().toPoint() + QPoint(2, 2);
  const QRect box(corner, textRect.size());
  painter.fillRect(box, QColor(0, 0, 0, 200));
  painter.setPen(Qt::white);
  painter.drawText(box, Qt::AlignCenter, size);
}

void CaptureOverlay::mousePressEvent(QMouseEvent* event) {
  // A right click cancels even in the middle of a drag, without clearing `pressed_`.
  if (event->button() == Qt::RightButton) {
    emit cancelled();
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  // A set `pressed_` marks a drag in progress for paint and move events.
  pressed_ = event->position();
  current_ = event->position();
  update();
}

void CaptureOverlay::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  current_ = event->position();
  update();
}

void CaptureOverlay::mouseReleaseEvent(QMouseEvent* event) {
  // Releases of other buttons, and a left release with no recorded press, are ignored.
  if (event->button() != Qt::LeftButton || !pressed_) return;
  const std::optional<ui::PixelRect> crop =
      ui::SelectionToCrop(ToLogical(*pressed_), ToLogical(event->position()), screen_.devicePixelRatio(),
                          screen_.width(), screen_.height());
  // Cleared before either signal, so the next press starts a fresh drag.
  pressed_.reset();
  if (!crop) {
    emit cancelled();
    return;
  }
  QImage region = screen_.copy(crop->x, crop->y, crop->width, crop->height);
  // The region is an image of its own now, recognised pixel for pixel.
  region.setDevicePixelRatio(1);
  emit selected(region);
}

void CaptureOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    emit cancelled();
    return;
  }
  // Keys other than Esc get the base widget's handling.
  QWidget::keyPressEvent(event);
}

}  // namespace ulvexocr
