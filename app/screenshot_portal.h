#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace ulvexocr {

// One interactive request to the desktop's screenshot portal
// (org.freedesktop.portal.Screenshot over the session bus), the only way a
// Wayland client may read the screen. It ends in exactly one signal.
class ScreenshotPortal : public QObject {
  Q_OBJECT

 public:
  explicit ScreenshotPortal(QObject* parent = nullptr);

  void request();

 signals:
  void finished(const QImage& image);
  void cancelled();
  // `unavailable`: no portal answers on the bus; else it answered with an error.
  void failed(bool unavailable, const QString& detail);

 private slots:
  // org.freedesktop.portal.Request.Response: 0 success, 1 cancelled by the user, 2 other.
  void onResponse(uint response, const QVariantMap& results);

 private:
  QString requestPath_;
  bool done_ = false;
};

}  // namespace ulvexocr
