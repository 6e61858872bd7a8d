// The Wayland way of capturing: the desktop's screenshot portal over D-Bus,
// played by a fake portal on a private bus that the test starts. The fake
// answers on the request object the portal convention names, as
// xdg-desktop-portal does.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "app/screen_capture.h"

using ulvexocr::ScreenCapture;

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";

// The Screenshot interface of the fake portal. It answers each call on the
// request object with `response` and, for 0, the URI of `image`.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")

 public:
  FakePortal(QDBusConnection bus, uint response, QString image)
      : bus_(std::move(bus)), response_(response), image_(std::move(image)) {}

  QVariantMap options;  // as the last call gave them

 public slots:
  QDBusObjectPath Screenshot(const QString& parent_window, const QVariantMap& call_options,
                             const QDBusMessage& message) {
    Q_UNUSED(parent_window);
    options = call_options;
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                             .arg(sender, call_options.value(QStringLiteral("handle_token")).toString());
    // The user takes a moment; the answer comes after the call has returned.
    QTimer::singleShot(50, this, [this, path] {
      QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                       QStringLiteral("Response"));
      QVariantMap results;
      if (response_ == 0) results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(image_).toString());
      signal << response_ << results;
      bus_.send(signal);
    });
    return QDBusObjectPath(path);
  }

 private:
  QDBusConnection bus_;
  uint response_;
  QString image_;
};

}  // namespace

class ScreenshotPortalTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void portal_data();
  void portal();

 private:
  QTemporaryDir dir_;
  QProcess bus_;
  QString address_;
};

void ScreenshotPortalTest::initTestCase() {
  QVERIFY(dir_.isValid());
  // A bus of our own that activates nothing, so that no real portal of
  // this machine can answer.
  QFile config(dir_.filePath(QStringLiteral("bus.conf")));
  QVERIFY(config.open(QIODevice::WriteOnly));
  config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>")
                   .arg(dir_.path())
                   .toUtf8());
  config.close();
  bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                                             QStringLiteral("--config-file"), config.fileName()});
  QVERIFY2(bus_.waitForStarted(), "dbus-daemon is missing");
  QVERIFY(bus_.waitForReadyRead(10000));
  address_ = QString::fromUtf8(bus_.readLine()).trimmed();
  QVERIFY(!address_.isEmpty());
  // Before anything asks for the session bus.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void ScreenshotPortalTest::cleanupTestCase() {
  QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
  bus_.terminate();
  bus_.waitForFinished(5000);
}

void ScreenshotPortalTest::portal_data() {
  // `response`: the portal's answer, or -1 for no portal on the bus.
  QTest::addColumn<int>("response");
  QTest::addColumn<QString>("outcome");  // "captured", "cancelled" or a warning's opening

  QTest::newRow("the user took a screenshot") << 0 << "captured";
  QTest::newRow("the user cancelled") << 1 << "cancelled";
  QTest::newRow("the portal failed") << 2 << "无法截图：桌面的截图门户没有给出截图";
  QTest::newRow("no portal on the bus") << -1 << "无法截图：Wayland 桌面不允许程序直接读取屏幕";
}

void ScreenshotPortalTest::portal() {
  QFETCH(int, response);
  QFETCH(QString, outcome);

  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(Qt::white);
  image.setPixel(5, 6, qRgb(1, 2, 3));
  const QString imagePath = dir_.filePath(QStringLiteral("Screenshot.png"));
  QVERIFY(image.save(imagePath));

  QDBusConnection portalBus = QDBusConnection::connectToBus(address_, QStringLiteral("portal"));
  QVERIFY(portalBus.isConnected());
  FakePortal portal(portalBus, static_cast<uint>(std::max(response, 0)), imagePath);
  if (response >= 0) {
    QVERIFY(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(portalBus.registerService(QLatin1String(kPortalService)));
  }
  const auto unregister = qScopeGuard([&] {
    portalBus.unregisterService(QLatin1String(kPortalService));
    portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
  });

  int grabs = 0;
  ScreenCapture capture(
      [&] {
        ++grabs;
        return std::vector<ulvexocr::FrozenScreen>{};
      },
      true);
  QSignalSpy captured(&capture, &ScreenCapture::captured);
  QSignalSpy cancelled(&capture, &ScreenCapture::cancelled);
  QSignalSpy failed(&capture, &ScreenCapture::failed);
  capture.start();
  QTRY_COMPARE_WITH_TIMEOUT(captured.size() + cancelled.size() + failed.size(), 1, 10000);
  QTest::qWait(100);  // and no second signal
  QCOMPARE(captured.size() + cancelled.size() + failed.size(), 1);
  QCOMPARE(grabs, 0);

  if (outcome == QLatin1String("captured")) {
    QCOMPARE(captured.size(), 1);
    QCOMPARE(captured.front().front().value<QImage>().convertToFormat(QImage::Format_RGB32), image);
    QCOMPARE(portal.options.value(QStringLiteral("interactive")).toBool(), true);
  } else if (outcome == QLatin1String("cancelled")) {
    QCOMPARE(cancelled.size(), 1);
  } else {
    QCOMPARE(failed.size(), 1);
    const QString warning = failed.front().front().toString();
    QVERIFY2(warning.startsWith(outcome), qPrintable(warning));
  }
}

QTEST_MAIN(ScreenshotPortalTest)
#include "screenshot_portal_test.moc"
