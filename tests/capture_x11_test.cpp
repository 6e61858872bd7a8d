// The screen capture on a real X server, end to end: an image with known
// text on the screen, `ulvexocr-demo --capture` against the real service, a
// drag over the text with xdotool, and the recognised text read back through
// the program's debug print and from the X clipboard by xclip, another X
// client. Needs an X display (scripts/test.sh runs it under xvfb-run); without
// one it reports itself skipped.

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QtTest>
#include <cstdio>
#include <memory>

#include "tests/support/program.h"
#include "tests/support/service_process.h"

using ulvexocr::testing::ServiceProcess;

namespace {

constexpr int kSkipped = 77;  // CTest's SKIP_RETURN_CODE for this test
constexpr char kText[] = "Screen capture 2026";
// Where the text stands on the screen, and a distractor outside the selection.
const QRect kTextRect{100, 120, 700, 100};
constexpr char kOutside[] = "Not this line";

// Reads the program's standard output until `marker` appears or `ms` pass,
// keeping this process's own window painted meanwhile.
bool WaitForOutput(QProcess& program, QByteArray& output, const QByteArray& marker, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!output.contains(marker)) {
    if (clock.elapsed() > ms || program.state() == QProcess::NotRunning) return false;
    QTest::qWait(50);
    output += program.readAllStandardOutput();
  }
  return true;
}

// The CLIPBOARD selection as UTF-8, asked of its owner by xclip; empty while
// nobody owns it.
QByteArray ReadClipboardWithXclip() {
  QProcess xclip;
  xclip.start(QStringLiteral("xclip"),
              {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-target"),
               QStringLiteral("UTF8_STRING"), QStringLiteral("-out")});
  if (!xclip.waitForStarted()) qFatal("xclip is missing");
  if (!xclip.waitForFinished(5000)) {
    xclip.kill();
    xclip.waitForFinished();
    return {};
  }
  return xclip.exitCode() == 0 ? xclip.readAllStandardOutput() : QByteArray();
}

}  // namespace

class CaptureX11Test : public QObject {
  Q_OBJECT

 private slots:
  void captureRecognisesTheSelectedText();
};

void CaptureX11Test::captureRecognisesTheSelectedText() {
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  ulvexocr::testing::ClearProxyVariables();  // the window started below inherits the environment
  QScreen* screen = QGuiApplication::primaryScreen();
  QVERIFY(screen->geometry().width() >= 900 && screen->geometry().height() >= 400);

  ServiceProcess::Options options;
  options.program = ULVEXOCR_BIN_DIR "/ulvexocr-service";
  options.arguments = {"--engine", "tesseract", "--engines", "1"};
  auto started = ServiceProcess::Start(options);
  QVERIFY2(started, started ? "" : started.error().c_str());
  std::unique_ptr<ServiceProcess> service = std::move(*started);

  // The "desktop": black text on white, filling the screen.
  QImage desktop(screen->geometry().size(), QImage::Format_RGB32);
  desktop.fill(Qt::white);
  {
    QPainter painter(&desktop);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(48);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(kTextRect, Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(kText));
    painter.drawText(QRect(100, 320, 700, 100), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromLatin1(kOutside));
  }
  QLabel viewer;
  viewer.setWindowFlags(Qt::FramelessWindowHint);
  viewer.setPixmap(QPixmap::fromImage(desktop));
  viewer.setGeometry(screen->geometry());
  viewer.show();
  QVERIFY(QTest::qWaitForWindowExposed(&viewer));
  QTest::qWait(300);

  QProcess demo;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("ULVEXOCR_SERVICE_URL"), QString::fromStdString(service->url()));
  environment.insert(QStringLiteral("ULVEXOCR_PRINT_RESULTS"), QStringLiteral("1"));
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  demo.setProcessEnvironment(environment);
  demo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  demo.start(QStringLiteral(ULVEXOCR_BIN_DIR "/ulvexocr-demo"), {QStringLiteral("--capture")});
  QVERIFY(demo.waitForStarted());
  const auto stopDemo = qScopeGuard([&] {
    demo.terminate();
    if (!demo.waitForFinished(5000)) demo.kill();
  });

  QByteArray output;
  QVERIFY2(WaitForOutput(demo, output, "capture ready", 20000), output.constData());
  QTest::qWait(300);  // the overlay mapped and painted

  // A margin around the text; the drag ends up and left of where it began,
  // and passes through a point in between, as a hand would.
  const QRect selection = kTextRect.adjusted(-30, -20, 30, 20);
  const auto point = [](QPoint p) { return QStringList{QString::number(p.x()), QString::number(p.y())}; };
  QStringList drag = QStringList{"mousemove"} + point(selection.bottomRight()) +
                     QStringList{"sleep", "0.2", "mousedown", "1", "sleep", "0.2", "mousemove"} +
                     point(selection.center()) + QStringList{"sleep", "0.2", "mousemove"} +
                     point(selection.topLeft()) + QStringList{"sleep", "0.2", "mouseup", "1"};
  QProcess xdotool;
  xdotool.setProcessChannelMode(QProcess::ForwardedChannels);
  xdotool.start(QStringLiteral("xdotool"), drag);
  QVERIFY2(xdotool.waitForStarted(), "xdotool is missing");
  QVERIFY(xdotool.waitForFinished(10000));
  QCOMPARE(xdotool.exitCode(), 0);

  QVERIFY2(WaitForOutput(demo, output, "end of result", 60000), output.constData());
  const QByteArray result = output.mid(output.indexOf("result:"));
  qInfo("%s", result.constData());
  QVERIFY2(result.contains(kText), output.constData());
  QVERIFY2(!result.contains("Not this"), output.constData());
  QVERIFY2(!output.contains("warning:"), output.constData());
  QCOMPARE(demo.state(), QProcess::Running);  // the window is back, not gone
  QVERIFY2(output.contains("ulvexocr-demo: hint: 已复制到剪贴板\n"), output.constData());
  // The text is on the X clipboard, as another client reads it.
  QByteArray clipboard;
  QTRY_VERIFY2_WITH_TIMEOUT((clipboard = ReadClipboardWithXclip()).contains(kText), clipboard.constData(),
                            5000);
  QVERIFY2(!clipboard.contains("Not this"), clipboard.constData());
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::printf("no X display (DISPLAY is unset): skipped; scripts/test.sh runs this under xvfb-run\n");
    return kSkipped;
  }
  QApplication application(argc, argv);
  CaptureX11Test test;
  return QTest::qExec(&test, argc, argv);
}

#include "capture_x11_test.moc"
