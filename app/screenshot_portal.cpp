/*
 * Makes one Screenshot call to the desktop portal over the session bus and turns the answer into
 * one of three signals. request() subscribes to Response on the expected request path before it
 * calls. When the call returns, it also subscribes to the path the portal gave, if that differs.
 * onResponse loads the image from the local file the portal names. done_ lets only the first
 * outcome through, whether it is the call's error or a Response.
 */
#include "app/screenshot_portal.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRandomGenerator>
#include <QUrl>

namespace ulvexocr {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenshotInterface[] = "org.freedesktop.portal.Screenshot";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";

}  // namespace

ScreenshotPortal::ScreenshotPortal(QObject* parent) : QObject(parent) {}

void ScreenshotPortal::request() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // Without a session bus no portal can answer, so this counts as unavailable.
    emit failed(true, bus.lastError().message());
    return;
  }
  // The portal answers on a request object whose path follows from our bus
  // name and a token of ours; listening there before the call means the
  // answer can't arrive before we do.
  const QString token = QStringLiteral("ulvexocr%1").arg(QRandomGenerator::global()->generate());
  // The unique bus name without its leading colon, with dots made underscores: for example, :1.42
  // gives 1_42.
  QString sender = bus.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  // For example, /org/freedesktop/portal/desktop/request/1_42/ulvexocr12345.
  requestPath_ = QStringLiteral("%1/request/%2/%3").arg(QLatin1String(kPortalPath), sender, token);
  bus.connect(QLatin1String(kPortalService), requestPath_, QLatin1String(kRequestInterface),
              QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));

  QDBusMessage call =
      QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                     QLatin1String(kScreenshotInterface), QStringLiteral("Screenshot"));
  call << QString()  // no parent window handle to give
       << QVariantMap{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("interactive"), true},
                      {QStringLiteral("modal"), true}};
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    // Deleted later, because the watcher is still emitting finished and is read on the next line.
    watcher->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    // A Response may already have come on the subscribed path; the call's reply is then ignored.
    if (done_) return;
    if (reply.isError()) {
      done_ = true;
      const QDBusError::ErrorType type = reply.error().type();
      // These errors mean nothing on the bus implements the call, not that a portal refused it.
      const bool unavailable = type == QDBusError::ServiceUnknown || type == QDBusError::UnknownObject ||
                               type == QDBusError::UnknownInterface || type == QDBusError::UnknownMethod;
      emit failed(unavailable, reply.error().message());
      return;
    }
    // Portals older than the handle_token convention answer elsewhere.
    const QString path = reply.value().path();
    if (path != requestPath_) {
      QDBusConnection::sessionBus().connect(QLatin1String(kPortalService), path,
                                            QLatin1String(kRequestInterface), QStringLiteral("Response"),
                                            this, SLOT(onResponse(uint, QVariantMap)));
    }
  });
}

void ScreenshotPortal::onResponse(uint response, const QVariantMap& results) {
  if (done_) return;
  done_ = true;
  if (response == 1) {
    emit cancelled();
    return;
  }
  // Any code other than 0 or 1 fails, with the code as the detail: for example, response 2.
  if (response != 0) {
    emit failed(false, QStringLiteral("response %1").arg(response));
    return;
  }
  const QUrl uri(results.value(QStringLiteral("uri")).toString());
  // The image is read only from a local file; any other URI fails, with that URI as the detail.
  if (!uri.isLocalFile()) {
    emit failed(false, uri.toDisplayString());
    return;
  }
  const QImage image(uri.toLocalFile());
  // A file that does not load as an image fails, with its path as the detail.
  if (image.isNull()) {
    emit failed(false, uri.toLocalFile());
    return;
  }
  emit finished(image);
}

}  // namespace ulvexocr
