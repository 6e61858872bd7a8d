#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <expected>
#include <functional>
#include <vector>

#include "ui/messages.h"

class QScreen;

namespace ulvexocr {

class CaptureOverlay;
class ScreenshotPortal;

// A screen as it was when the capture began, in its real pixels (the
// image's device pixel ratio is the screen's).
struct FrozenScreen {
  QScreen* screen = nullptr;
  QImage image;
};

struct CaptureError {
  ui::CaptureFailure failure;
  QString detail;
};

// Freezes every screen; the reason when that is not possible.
using ScreenGrabber = std::function<std::expected<std::vector<FrozenScreen>, CaptureError>()>;

// Freezes every screen through Qt (X11, and wherever Qt may read the screen).
std::expected<std::vector<FrozenScreen>, CaptureError> GrabScreens();

// Whether this platform only lets the desktop's screenshot portal read the
// screen (Wayland).
bool NeedsScreenshotPortal();

// One screen capture from start to end, which ends in exactly one of its
// three signals. Where Qt can read the screen, every screen is frozen and
// covered with an overlay on which the user selects a region; on Wayland the
// desktop's screenshot portal asks the user instead and its image is taken
// whole.
class ScreenCapture : public QObject {
  Q_OBJECT

 public:
  // `grab` freezes the screens where no portal is needed.
  ScreenCapture(ScreenGrabber grab, bool use_portal, QObject* parent = nullptr);
  ~ScreenCapture() override;

  void start();

  // The overlays while they are up, one per screen.
  QList<CaptureOverlay*> overlays() const;

 signals:
  void overlaysShown();
  void captured(const QImage& image);
  void cancelled();
  // `warning` is the Chinese text to show.
  void failed(const QString& warning);

 private:
  void showOverlays(std::vector<FrozenScreen> screens);
  void closeOverlays();
  void fail(const CaptureError& error);

  ScreenGrabber grab_;
  bool usePortal_;
  QList<QPointer<CaptureOverlay>> overlays_;
  ScreenshotPortal* portal_ = nullptr;
};

}  // namespace ulvexocr
