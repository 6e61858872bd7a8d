/*
 * Runs one screen capture for the Qt build. start() either hands the whole job to a
 * ScreenshotPortal and forwards its outcomes, or calls the injected grabber and covers each frozen
 * screen with a full-screen CaptureOverlay. The first overlay to report a selection or a cancel
 * closes all of them, and its outcome is emitted again. Every failure goes through fail(), which
 * turns the kind and detail into the warning text. overlays_ holds QPointers, so overlays() and
 * closeOverlays() skip any overlay already deleted elsewhere.
 */
#include "app/screen_capture.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <utility>

#include "app/capture_overlay.h"
#include "app/screenshot_portal.h"

namespace ulvexocr {

std::expected<std::vector<FrozenScreen>, CaptureError> GrabScreens() {
  const QString platform = QGuiApplication::platformName();
  // Platforms on which Qt reads the screen itself.
  if (platform != QLatin1String("xcb") && platform != QLatin1String("windows") &&
      platform != QLatin1String("cocoa") && platform != QLatin1String("offscreen")) {
    // The platform name is the detail, so the warning can name the platform that was refused.
    return std::unexpected(CaptureError{ui::CaptureFailure::kUnsupported, platform});
  }
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.isEmpty()) return std::unexpected(CaptureError{ui::CaptureFailure::kNoScreen, {}});
  std::vector<FrozenScreen> frozen;
  for (QScreen* screen : screens) {
    // Window 0 is the whole screen; the pixmap comes in real pixels with
    // the screen's device pixel ratio set.
    const QPixmap pixmap = screen->grabWindow(0);
    // One screen that cannot be grabbed abandons the whole capture, screens already frozen
    // included; that screen's name is the detail.
    if (pixmap.isNull())
      return std::unexpected(CaptureError{ui::CaptureFailure::kGrabFailed, screen->name()});
    frozen.push_back({screen, pixmap.toImage()});
  }
  return frozen;
}

// Matches any platform name that starts with wayland, such as wayland-egl.
bool NeedsScreenshotPortal() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

ScreenCapture::ScreenCapture(ScreenGrabber grab, bool use_portal, QObject* parent)
    : QObject(parent), grab_(std::move(grab)), usePortal_(use_portal) {}

ScreenCapture::~ScreenCapture() {
  // Only a capture cut short (the window going mid-capture) still has overlays.
  for (const QPointer<CaptureOverlay>& overlay : std::exchange(overlays_, {})) delete overlay.data();
}

void ScreenCapture::start() {
  if (usePortal_) {
    // The portal is a child of this object, so it is destroyed with it. Its signals are wired
    // before request(), which can emit failed at once.
    portal_ = new ScreenshotPortal(this);
    connect(portal_, &ScreenshotPortal::finished, this, &ScreenCapture::captured);
    connect(portal_, &ScreenshotPortal::cancelled, this, &ScreenCapture::cancelled);
    connect(portal_, &ScreenshotPortal::failed, this, [this](bool unavailable, const QString& detail) {
      fail(
          {unavailable ? ui::CaptureFailure::kPortalUnavailable : ui::CaptureFailure::kPortalFailed, detail});
    });
    portal_->request();
    return;
  }
  std::expected<std::vector<FrozenScreen>, CaptureError> screens = grab_();
  if (!screens) {
    fail(screens.error());
    return;
  }
  // An injected grabber may succeed with no screens, though GrabScreens never does; without this
  // check showOverlays would have no overlay to focus.
  if (screens->empty()) {
    fail({ui::CaptureFailure::kNoScreen, {}});
    return;
  }
  showOverlays(std::move(*screens));
}

// Leaves out overlays already deleted, so the list can be shorter than the number of screens.
QList<CaptureOverlay*> ScreenCapture::overlays() const {
  QList<CaptureOverlay*> list;
  for (const QPointer<CaptureOverlay>& overlay : overlays_) {
    if (overlay) list << overlay.data();
  }
  return list;
}

void ScreenCapture::showOverlays(std::vector<FrozenScreen> screens) {
  // Null when the pointer is on no screen; the first overlay then keeps the focus.
  QScreen* underPointer = QGuiApplication::screenAt(QCursor::pos());
  CaptureOverlay* focused = nullptr;
  for (FrozenScreen& frozen : screens) {
    auto* overlay = new CaptureOverlay(std::move(frozen.image));
    overlays_ << overlay;
    connect(overlay, &CaptureOverlay::selected, this, [this](const QImage& region) {
      // Closing first means the other overlays are hidden and the keyboard grab is released before
      // anything connected to captured runs.
      closeOverlays();
      emit captured(region);
    });
    connect(overlay, &CaptureOverlay::cancelled, this, [this] {
      closeOverlays();
      emit cancelled();
    });
    // A grabber may give no screen; the overlay then goes wherever the window system places it.
    if (frozen.screen != nullptr) {
      overlay->setScreen(frozen.screen);
      overlay->setGeometry(frozen.screen->geometry());
    }
    overlay->showFullScreen();
    // The first overlay is the fallback, and the one on the screen under the pointer wins: with
    // screens A and B and the pointer on B, focused is A after the first pass and B after the
    // second.
    if (focused == nullptr || frozen.screen == underPointer) focused = overlay;
  }
  // Esc must reach an overlay even where no window manager gives it the focus.
  focused->activateWindow();
  focused->raise();
  focused->grabKeyboard();
  emit overlaysShown();
}

void ScreenCapture::closeOverlays() {
  // Deleted later: the overlay whose signal brought us here is still in its handler.
  for (const QPointer<CaptureOverlay>& overlay : std::exchange(overlays_, {})) {
    // The QPointer reads null once the overlay has been deleted elsewhere.
    if (!overlay) continue;
    overlay->releaseKeyboard();
    overlay->hide();
    overlay->deleteLater();
  }
}

void ScreenCapture::fail(const CaptureError& error) {
  // The detail goes to std::string and back because DescribeCaptureFailure takes and gives
  // std::string.
  emit failed(QString::fromStdString(ui::DescribeCaptureFailure(error.failure, error.detail.toStdString())));
}

}  // namespace ulvexocr
