// The ways an image reaches the window besides the path box: paste, drag and
// drop, and the screen capture with its overlay; against a loopback server.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <memory>
#include <optional>

#include "app/capture_overlay.h"
#include "app/main_window.h"
#include "encoding/percent.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "tests/support/program.h"
#include "tests/support/test_server.h"
#include "tests/support/window_testing.h"
#include "ui/messages.h"

using ulvexocr::CaptureOverlay;
using ulvexocr::MainWindow;
using ulvexocr::testing::Answer;
using ulvexocr::testing::TestServer;
using ulvexocr::testing::WarningCatcher;

namespace {

// Canned service reply with two recognised lines; every recognition in this suite that succeeds is
// expected to show them joined by a newline, "Line1\nLine2", in 编辑框2 or on the clipboard.
constexpr char kTwoLines[] = R"({"lines":["Line1","Line2"]})";

// Returns true only when the file opened and every byte was written, so a short write fails the
// calling QVERIFY; the QFile destructor closes the file.
bool WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The image bytes a request carried, decoded the way the service does.
QByteArray SentImage(const TestServer::Request& request) {
  // Builds the text that opens the image field, an ampersand, the field name, "=" and the
  // percent-encoded data URL opening, so the search matches the encoded body as sent.
  const std::string opening = std::string("&") + ulvexocr::kImageField + "=" +
                              ulvexocr::PercentEncode(ulvexocr::kImageDataUrlOpening);
  // rfind takes the last match, and everything after it up to the end of the body is treated as
  // the image, so this only works while the image field is the body's last field; with no match
  // the result is an empty array.
  const std::size_t at = request.body.rfind(opening);
  if (at == std::string::npos) return {};
  const QByteArray field = QByteArray::fromStdString(request.body.substr(at + opening.size()));
  // The field is percent-decoded first and base64-decoded second, reversing the two layers of
  // encoding in the request body.
  return QByteArray::fromBase64(QByteArray::fromPercentEncoding(field));
}

// Every pixel different from its neighbours, so that a shifted or scaled
// crop cannot compare equal.
QImage PatternImage(int width, int height, qreal ratio = 1) {
  // Pixel (x, y) gets red x % 256, green y % 256 and blue (7x + 13y) % 256; for example (3, 4)
  // becomes (3, 4, 73).
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * 7 + y * 13) % 256));
  }
  // Only the device pixel ratio changes; the image keeps width × height real pixels, so
  // PatternImage(400, 300, 2) is 400 × 300 real and 200 × 150 logical.
  image.setDevicePixelRatio(ratio);
  return image;
}

bool SamePixels(const QImage& a, const QImage& b) {
  // Both sides are converted to RGB32 first, so a decoded PNG in another format, or with an opaque
  // alpha channel, still compares equal when its colours and size match.
  return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// QtTest runs each private slot as a test, calling init before it and cleanup after it, so every
// test starts with a new server, temporary folder, warning catcher and window.
class WindowInputTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  // Each slot ending in _data supplies the rows for the test slot of the same name without the
  // suffix, which reads them back with QFETCH.
  void paste_data();
  void paste();
  void pastedImageKeepsItsPixels();
  void pasteDuringRecognitionDoesNothing();
  void scratchFolderGoesWithTheWindow();

  void drop_data();
  void drop();

  void overlaySelection_data();
  void overlaySelection();
  void capture_data();
  void capture();
  void captureWithoutTextKeepsTheClipboard();
  void captureFailureIsTold();
  void captureIgnoredWhileRecognizing();
  void capturePicture();

 private:
  template <typename T>
  T* control(const char* name) {
    // Finds the child by object name, searching the whole widget tree; the result is null when no
    // child of type T has that name.
    return window_->findChild<T*>(QString::fromUtf8(name));
  }
  QLineEdit* pathBox() { return control<QLineEdit>("编辑框1"); }
  QString file(const QString& name) { return dir_->filePath(name); }
  // Waits for the recognition that the last action started, unless it has
  // ended already.
  void waitForRecognition(QSignalSpy& finished) {
    // A spy that is not empty means the signal came before the wait began, and waiting then would
    // stall for the full ten seconds.
    QVERIFY(!finished.isEmpty() || finished.wait(10000));
    // Clearing lets a second call in the same test wait for the next recognition rather than count
    // the one already seen.
    finished.clear();
    // Every recognition that is waited for must also have raised no warning.
    QCOMPARE(warnings_->texts, QStringList());
  }
  // Freezes one screen showing `image` at the image's ratio.
  void freezeScreen(const QImage& image) {
    // The lambda holds its own copy of the image, so it stays valid after the caller's image is
    // gone, and it reports only the primary screen, so a capture opens one overlay.
    window_->setScreenGrabber([image] {
      return std::vector<ulvexocr::FrozenScreen>{{QGuiApplication::primaryScreen(), image}};
    });
  }
  // Starts a capture with Ctrl+Alt+A and gives its one overlay once it is up.
  CaptureOverlay* startCapture();

  // Loopback server that answers each request; tests that need another answer replace it and point
  // the service URL setting at the new one.
  std::unique_ptr<TestServer> server_;
  // Temporary folder for the input files the tests write; it is deleted with the object.
  std::unique_ptr<QTemporaryDir> dir_;
  // Collects the texts of the warnings the window shows, which the tests compare against an empty
  // list or an expected message.
  std::unique_ptr<WarningCatcher> warnings_;
  std::unique_ptr<MainWindow> window_;
};

void WindowInputTest::init() {
  // The proxy variables and the service URL are settled before the window is built, so it is built
  // with this run's settings.
  ulvexocr::testing::ClearProxyVariables();
  server_ = std::make_unique<TestServer>(Answer(200, kTwoLines));
  // The service URL goes through the environment, pointing at this test's own loopback server.
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server_->url()));
  qunsetenv(ulvexocr::kSignatureSetting);
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  warnings_ = std::make_unique<WarningCatcher>();
  window_ = std::make_unique<MainWindow>();
  window_->show();
  // Waiting for the window to become active lets the key clicks that follow reach it.
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  // Clearing the clipboard keeps one test's contents from reaching the next; the "empty" paste row
  // and the capture checks for an empty clipboard depend on it.
  QApplication::clipboard()->clear();
}

void WindowInputTest::cleanup() {
  // Teardown runs in reverse order of creation, so the window, and with it its scratch folder, is
  // gone before the catcher, the temporary folder and the server.
  window_.reset();
  warnings_.reset();
  dir_.reset();
  server_.reset();
}

// ---- Paste ----

void WindowInputTest::paste_data() {
  // `clipboard`: "image", "files" (two local files), "text", "web" (an
  // https URL) or "empty". `focus`: the control that has the focus.
  // `path`: what 编辑框1 holds afterwards; "<pasted>" is the scratch
  // folder's first image, "<first>" the first file.
  QTest::addColumn<QString>("clipboard");
  // The control named in `focus` gets the focus before Ctrl+V is pressed there.
  QTest::addColumn<QString>("focus");
  QTest::addColumn<QString>("path");
  // `requests` is how many requests the server must have received; `warning` is the start of the
  // one expected warning, or empty for none.
  QTest::addColumn<int>("requests");
  QTest::addColumn<QString>("warning");

  QTest::newRow("image, focus in the path box") << "image"
                                                << "编辑框1"
                                                << "<pasted>" << 1 << "";
  QTest::newRow("image, focus in the result box") << "image"
                                                  << "编辑框2"
                                                  << "<pasted>" << 1 << "";
  QTest::newRow("image, focus on a button") << "image"
                                            << "按钮1"
                                            << "<pasted>" << 1 << "";
  QTest::newRow("file list: the first file") << "files"
                                             << "编辑框2"
                                             << "<first>" << 1 << "";
  // The path box starts out as "typed before" with the cursor at its end, so the pasted " pasted
  // text" is appended: "typed before" + " pasted text" = "typed before pasted text".
  QTest::newRow("plain text into the path box") << "text"
                                                << "编辑框1"
                                                << "typed before pasted text" << 0 << "";
  QTest::newRow("plain text with the focus on a button") << "text"
                                                         << "按钮2"
                                                         << "typed before" << 0 << "";
  // The warning is matched only at its start, so whatever the message adds after the address does
  // not matter.
  QTest::newRow("web address") << "web"
                               << "编辑框1"
                               << "typed before" << 0 << "只能识别本机文件：https://example.com/scan.png";
  QTest::newRow("empty clipboard") << "empty"
                                   << "编辑框1"
                                   << "typed before" << 0 << "";
}

void WindowInputTest::paste() {
  QFETCH(QString, clipboard);
  QFETCH(QString, focus);
  QFETCH(QString, path);
  QFETCH(int, requests);
  QFETCH(QString, warning);

  // The two files hold plain bytes, not images; the "files" row checks that the request carries
  // the first file's bytes unchanged.
  const QString first = file(QStringLiteral("first page.png"));
  QVERIFY(WriteFile(first, "first"));
  QVERIFY(WriteFile(file(QStringLiteral("second.png")), "second"));
  auto* mime = new QMimeData;
  if (clipboard == QLatin1String("image")) {
    mime->setImageData(PatternImage(40, 30));
  } else if (clipboard == QLatin1String("files")) {
    mime->setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(file(QStringLiteral("second.png")))});
    // With both URLs and text offered, the expected path shows the file list is used; only the
    // first URL is taken, and second.png is never sent.
    mime->setText(first);  // file managers add the paths as text as well
  } else if (clipboard == QLatin1String("text")) {
    mime->setText(QStringLiteral(" pasted text"));
  } else if (clipboard == QLatin1String("web")) {
    mime->setUrls({QUrl(QStringLiteral("https://example.com/scan.png"))});
  }
  // setMimeData takes ownership of the data; in the "empty" row the data is never handed over, so
  // it is deleted here and the clipboard stays as init cleared it.
  if (clipboard == QLatin1String("empty")) {
    delete mime;
  } else {
    QApplication::clipboard()->setMimeData(mime);
  }
  pathBox()->setText(QStringLiteral("typed before"));
  QWidget* focused = control<QWidget>(focus.toUtf8().constData());
  focused->setFocus();
  // The focus change is waited for, because the key click must land on the chosen control.
  QTRY_COMPARE(QApplication::focusWidget(), focused);

  // The spy is made before the key click so that a recognition that ends quickly is not missed.
  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  QTest::keyClick(focused, Qt::Key_V, Qt::ControlModifier);
  if (requests > 0) {
    // Checked right after the key click: the paste has to start the recognition during the key
    // event, without waiting for the event loop.
    QVERIFY(window_->isRecognizing());
    waitForRecognition(finished);
    QCOMPARE(control<QPlainTextEdit>("编辑框2")->toPlainText(), QStringLiteral("Line1\nLine2"));
  } else {
    // With no request expected, a short wait gives any deferred work the chance to do something
    // wrong before the checks.
    QTest::qWait(100);
    QVERIFY(!window_->isRecognizing());
  }
  // The placeholders are filled in only now, because the scratch folder is known only after the
  // paste; a pasted image is saved there as pasted-1.png.
  path.replace(QStringLiteral("<pasted>"),
               QDir(window_->scratchFolder()).filePath(QStringLiteral("pasted-1.png")))
      .replace(QStringLiteral("<first>"), first);
  QCOMPARE(pathBox()->text(), path);
  QCOMPARE(server_->requests().size(), static_cast<std::size_t>(requests));
  if (warning.isEmpty()) {
    QCOMPARE(warnings_->texts, QStringList());
  } else {
    QCOMPARE(warnings_->texts.size(), 1);
    QVERIFY2(warnings_->texts.front().startsWith(warning), qPrintable(warnings_->texts.front()));
  }
  if (clipboard == QLatin1String("files"))
    QCOMPARE(SentImage(server_->requests().front()), QByteArray("first"));
}

void WindowInputTest::pastedImageKeepsItsPixels() {
  QImage image = PatternImage(123, 45);
  // A screenshot tool's copy may carry an alpha channel; PNG keeps it.
  image = image.convertToFormat(QImage::Format_ARGB32);
  // A single pixel with alpha 40 out of 255: an opaque-only round trip would lose it and fail the
  // comparison at the end.
  image.setPixel(3, 4, qRgba(10, 20, 30, 40));
  QApplication::clipboard()->setImage(image);

  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ControlModifier);
  waitForRecognition(finished);
  QCOMPARE(server_->requests().size(), std::size_t{1});
  const QByteArray sent = SentImage(server_->requests().front());
  // The sent bytes must begin with the eight-byte PNG file signature, not just decode as some
  // image.
  QVERIFY(sent.startsWith("\x89PNG\r\n\x1a\n"));
  const QImage received = QImage::fromData(sent);
  QCOMPARE(received.size(), image.size());
  // The decoded image must equal the original exactly after conversion to the same format,
  // including the translucent pixel at (3, 4).
  QCOMPARE(received.convertToFormat(QImage::Format_ARGB32), image);
}

void WindowInputTest::pasteDuringRecognitionDoesNothing() {
  // A server that holds each answer for 60 seconds keeps the recognition running for the whole
  // test.
  server_ = std::make_unique<TestServer>(Answer(200, kTwoLines, std::chrono::seconds(60)));
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server_->url()));
  const QString path = file(QStringLiteral("page.png"));
  QVERIFY(WriteFile(path, "x"));
  pathBox()->setText(path);
  control<QPushButton>("按钮2")->click();
  // Waiting until the server has the request makes sure the recognition is in flight before the
  // pastes.
  QTRY_COMPARE(server_->requests().size(), std::size_t{1});

  auto* result = control<QPlainTextEdit>("编辑框2");
  // Each kind of clipboard content is pasted twice, once in the result box and once on the window,
  // and none of them may have any effect.
  for (const QString& kind : {QStringLiteral("image"), QStringLiteral("text"), QStringLiteral("web")}) {
    auto* mime = new QMimeData;
    if (kind == QLatin1String("image")) mime->setImageData(PatternImage(10, 10));
    if (kind == QLatin1String("text")) mime->setText(QStringLiteral("pasted"));
    if (kind == QLatin1String("web")) mime->setUrls({QUrl(QStringLiteral("https://example.com/a.png"))});
    QApplication::clipboard()->setMimeData(mime);
    // The result box is the one control still enabled.
    result->setFocus();
    QTest::keyClick(result, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(window_.get(), Qt::Key_V, Qt::ControlModifier);
  }
  // The short wait lets any delayed reaction to the six pastes show up before the checks.
  QTest::qWait(200);
  QCOMPARE(server_->requests().size(), std::size_t{1});
  QCOMPARE(pathBox()->text(), path);
  QCOMPARE(result->toPlainText(), QString());
  QCOMPARE(warnings_->texts, QStringList());
  // An empty scratch folder path shows the pasted image was never written out.
  QVERIFY(window_->scratchFolder().isEmpty());
  // Cancelling ends the 60-second wait, so cleanup does not have to outlast the server's delay.
  window_->cancelRecognition();
  QTRY_VERIFY(!window_->isRecognizing());
}

void WindowInputTest::scratchFolderGoesWithTheWindow() {
  QApplication::clipboard()->setImage(PatternImage(20, 20));
  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ControlModifier);
  waitForRecognition(finished);
  // A second paste of the same clipboard image must get a new name, pasted-2.png, and not
  // overwrite pasted-1.png.
  QTest::keyClick(window_.get(), Qt::Key_V, Qt::ControlModifier);
  waitForRecognition(finished);

  const QString folder = window_->scratchFolder();
  QVERIFY(!folder.isEmpty());
  // The scratch folder is apart from the test's temporary folder, so the deletion checked below is
  // the window's doing.
  QVERIFY(!folder.startsWith(dir_->path()));
  QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{"pasted-1.png", "pasted-2.png"}));
  // Neither the group nor others may read the folder holding the pasted images.
  QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
  // Destroying the window has to delete the scratch folder together with its files.
  window_.reset();
  QVERIFY(!QFileInfo::exists(folder));
}

// ---- Drag and drop ----

void WindowInputTest::drop_data() {
  // `target`: the control dropped on, or "window" for the window itself
  // (the hint label, which takes no drops). `offer`: "file", "image",
  // "web" or "text". `taken`: whether the drag shows the drop cursor.
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("offer");
  QTest::addColumn<bool>("taken");
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("requests");

  QTest::newRow("file on the path box") << "编辑框1"
                                        << "file" << true << "<file>" << 1;
  QTest::newRow("file on the result box") << "编辑框2"
                                          << "file" << true << "<file>" << 1;
  QTest::newRow("file on the window") << "window"
                                      << "file" << true << "<file>" << 1;
  QTest::newRow("image data on the result box") << "编辑框2"
                                                << "image" << true << "<dropped>" << 1;
  QTest::newRow("image data on the window") << "window"
                                            << "image" << true << "<dropped>" << 1;
  QTest::newRow("web address is not taken") << "编辑框1"
                                            << "web" << false << "before" << 0;
  QTest::newRow("text on the window is not taken") << "window"
                                                   << "text" << false << "before" << 0;
  // QLineEdit's own drop inserts the text at the drop position; since the drop point is near the
  // box's right end, "<text>" lands after "before".
  QTest::newRow("text on the path box is the box's") << "编辑框1"
                                                     << "text" << true << "before<text>" << 0;
}

void WindowInputTest::drop() {
  QFETCH(QString, target);
  QFETCH(QString, offer);
  QFETCH(bool, taken);
  QFETCH(QString, path);
  QFETCH(int, requests);

  const QString dropped = file(QStringLiteral("dropped page.png"));
  QVERIFY(WriteFile(dropped, "dropped file"));
  // The mime data lives on the stack, because the events below only borrow it and nothing takes
  // ownership.
  QMimeData mime;
  if (offer == QLatin1String("file")) mime.setUrls({QUrl::fromLocalFile(dropped)});
  if (offer == QLatin1String("image")) mime.setImageData(PatternImage(30, 20));
  if (offer == QLatin1String("web")) mime.setUrls({QUrl(QStringLiteral("https://example.com/a.png"))});
  if (offer == QLatin1String("text")) mime.setText(QStringLiteral("<text>"));
  QWidget* widget = window_.get();
  // A QPlainTextEdit takes drag and drop events on its viewport, so they are sent there rather
  // than to the editor.
  if (target == QStringLiteral("编辑框2")) widget = control<QPlainTextEdit>("编辑框2")->viewport();
  if (target == QStringLiteral("编辑框1")) widget = pathBox();
  pathBox()->setText(QStringLiteral("before"));
  // Position 6 is the end of "before".
  pathBox()->setCursorPosition(6);

  const QPoint at =
      widget == window_.get() ? QPoint(300, 372) : QPoint(widget->width() - 4, widget->height() / 2);
  QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &enter);
  // Whether the enter event was accepted is what decides whether the drag shows the drop cursor.
  QCOMPARE(enter.isAccepted(), taken);
  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  // Move and drop events are only sent when the enter was accepted, as happens during a real drag.
  if (taken) {
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    QVERIFY(move.isAccepted());
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &drop);
    QVERIFY(drop.isAccepted());
  }
  if (requests > 0) {
    waitForRecognition(finished);
  } else {
    QTest::qWait(100);
  }
  // The expected path is completed only after the drop, since the scratch folder exists only from
  // then on.
  path.replace(QStringLiteral("<file>"), dropped)
      .replace(QStringLiteral("<dropped>"),
               QDir(window_->scratchFolder()).filePath(QStringLiteral("dropped-1.png")));
  QCOMPARE(pathBox()->text(), path);
  QCOMPARE(server_->requests().size(), static_cast<std::size_t>(requests));
  if (offer == QLatin1String("file"))
    QCOMPARE(SentImage(server_->requests().front()), QByteArray("dropped file"));
  if (offer == QLatin1String("image")) {
    // Dropped image data is saved as PNG, and the pixels that reach the server must match the
    // offered pattern.
    QVERIFY(SamePixels(QImage::fromData(SentImage(server_->requests().front())), PatternImage(30, 20)));
  }
  QCOMPARE(warnings_->texts, QStringList());
}

// ---- Screen capture ----

void WindowInputTest::overlaySelection_data() {
  // Positions in logical pixels on a 200 × 150 screen; the crop in real ones.
  QTest::addColumn<qreal>("ratio");
  QTest::addColumn<QPoint>("press");
  QTest::addColumn<QPoint>("release");
  QTest::addColumn<QRect>("crop");  // null: the capture is cancelled

  // At ratio 2 the expected crop doubles: (20, 30, 100, 50) becomes (40, 60, 200, 100) in real
  // pixels.
  for (const qreal ratio : {1.0, 2.0}) {
    const int r = static_cast<int>(ratio);
    const QRect crop(20 * r, 30 * r, 100 * r, 50 * r);
    const QByteArray tag = "ratio " + QByteArray::number(r) + ", ";
    QTest::newRow(tag + "dragged down and right") << ratio << QPoint(20, 30) << QPoint(120, 80) << crop;
    // All four drag directions expect the same crop, so the overlay has to normalise the two
    // corners; dragging from (120, 80) to (20, 30) still yields the rectangle starting at (20,
    // 30).
    QTest::newRow(tag + "dragged up and left") << ratio << QPoint(120, 80) << QPoint(20, 30) << crop;
    QTest::newRow(tag + "dragged down and left") << ratio << QPoint(120, 30) << QPoint(20, 80) << crop;
    QTest::newRow(tag + "dragged up and right") << ratio << QPoint(20, 80) << QPoint(120, 30) << crop;
    QTest::newRow(tag + "click without a drag") << ratio << QPoint(50, 50) << QPoint(50, 50) << QRect();
  }
}

void WindowInputTest::overlaySelection() {
  QFETCH(qreal, ratio);
  QFETCH(QPoint, press);
  QFETCH(QPoint, release);
  QFETCH(QRect, crop);

  // The frozen screen has ratio times as many real pixels on each side, and carries the ratio, so
  // it fills the 200 × 150 logical overlay.
  const QImage screen = PatternImage(static_cast<int>(200 * ratio), static_cast<int>(150 * ratio), ratio);
  CaptureOverlay overlay(screen);
  overlay.setGeometry(0, 0, 200, 150);
  overlay.show();
  QVERIFY(QTest::qWaitForWindowExposed(&overlay));
  QSignalSpy selected(&overlay, &CaptureOverlay::selected);
  QSignalSpy cancelled(&overlay, &CaptureOverlay::cancelled);

  QTest::mousePress(&overlay, Qt::LeftButton, {}, press);
  // A move to the midpoint and one to the end stand for a real drag between press and release.
  QTest::mouseMove(&overlay, (press + release) / 2);
  QTest::mouseMove(&overlay, release);
  QTest::mouseRelease(&overlay, Qt::LeftButton, {}, release);
  if (crop.isNull()) {
    QCOMPARE(cancelled.size(), 1);
    QCOMPARE(selected.size(), 0);
    return;
  }
  QCOMPARE(cancelled.size(), 0);
  QCOMPARE(selected.size(), 1);
  // The selected image is the first argument of the signal's first emission.
  const QImage region = selected.front().front().value<QImage>();
  // The crop is handed on at ratio 1, whatever the screen's ratio was.
  QCOMPARE(region.devicePixelRatio(), 1.0);
  QCOMPARE(region.size(), crop.size());
  // Comparing against the screen's own crop catches a shifted or scaled selection; at ratio 2 a
  // drag from (20, 30) to (120, 80) must equal the real-pixel region (40, 60, 200, 100).
  QVERIFY(SamePixels(region, screen.copy(crop)));
}

CaptureOverlay* WindowInputTest::startCapture() {
  // The spy exists before the shortcut so that a captureReady emitted during the key click is
  // still counted.
  QSignalSpy ready(window_.get(), &MainWindow::captureReady);
  QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
  // Each failed check returns null, which makes the caller's QVERIFY(overlay) fail.
  if (!window_->isCapturing()) return nullptr;
  // The window is off the screen before the screen is frozen.
  if (window_->isVisible()) return nullptr;
  // The overlay only exists once captureReady has come, allowing up to five seconds.
  if (!ready.wait(5000)) return nullptr;
  const QList<CaptureOverlay*> overlays = window_->capture()->overlays();
  // Exactly one overlay is expected, since freezeScreen reports just the primary screen, and it
  // has to be visible.
  if (overlays.size() != 1 || !overlays.front()->isVisible()) return nullptr;
  return overlays.front();
}

void WindowInputTest::capture_data() {
  // `ending`: "drag", "escape", "right click" or "click".
  QTest::addColumn<qreal>("ratio");
  QTest::addColumn<QString>("ending");

  QTest::newRow("drag at ratio 1") << 1.0 << "drag";
  QTest::newRow("drag at ratio 2") << 2.0 << "drag";
  QTest::newRow("Esc cancels") << 1.0 << "escape";
  QTest::newRow("right click cancels") << 1.0 << "right click";
  QTest::newRow("click without a drag cancels") << 2.0 << "click";
}

void WindowInputTest::capture() {
  QFETCH(qreal, ratio);
  QFETCH(QString, ending);

  const QSize logical = QGuiApplication::primaryScreen()->geometry().size();
  // The frozen image is the primary screen's logical size times the ratio in real pixels, carrying
  // that ratio.
  const QImage screen = PatternImage(static_cast<int>(logical.width() * ratio),
                                     static_cast<int>(logical.height() * ratio), ratio);
  freezeScreen(screen);
  pathBox()->setText(QStringLiteral("typed before"));
  CaptureOverlay* overlay = startCapture();
  QVERIFY(overlay);
  QVERIFY(QTest::qWaitForWindowExposed(overlay));
  // The overlay covers exactly the geometry of the screen that was frozen.
  QCOMPARE(overlay->geometry(), QGuiApplication::primaryScreen()->geometry());

  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  if (ending == QLatin1String("drag")) {
    QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(10, 20));
    // The drag from (10, 20) to (60, 50) selects 50 × 30 logical pixels.
    QTest::mouseMove(overlay, QPoint(60, 50));
    // The selection is shown undimmed, with its size in real pixels.
    const QImage shown = overlay->grab().toImage();
    // Points are scaled by each image's own ratio, the grab's and the frozen screen's, to find the
    // same logical spot: (40, 40) lies inside the selection and must match the screen.
    QCOMPARE(shown.pixelColor(QPoint(40, 40) * shown.devicePixelRatio()),
             screen.pixelColor(QPoint(40, 40) * ratio));
    // (200, 200) lies outside the selection, so it must differ from the screen because of the
    // dimming.
    QVERIFY(shown.pixelColor(QPoint(200, 200) * shown.devicePixelRatio()) !=
            screen.pixelColor(QPoint(200, 200) * ratio));
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(60, 50));
  } else if (ending == QLatin1String("escape")) {
    QTest::keyClick(overlay, Qt::Key_Escape);
  } else if (ending == QLatin1String("right click")) {
    QTest::mouseClick(overlay, Qt::RightButton, {}, QPoint(30, 30));
  } else {
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(30, 30));
  }

  // Every way of ending the capture brings the window back and clears the capturing state.
  QTRY_VERIFY(window_->isVisible());
  QVERIFY(!window_->isCapturing());
  QTRY_VERIFY(QApplication::topLevelWidgets().size() == 1 || !overlay);
  QLabel* hint = control<QLabel>("透明标签1");
  // Cancelled captures leave everything as it was: path, server, warnings, the clipboard init
  // cleared, and the hint's usual text.
  if (ending != QLatin1String("drag")) {
    QTest::qWait(100);
    QCOMPARE(pathBox()->text(), QStringLiteral("typed before"));
    QCOMPARE(server_->requests().size(), std::size_t{0});
    QCOMPARE(warnings_->texts, QStringList());
    QCOMPARE(QApplication::clipboard()->text(), QString());
    QCOMPARE(hint->text(), QString::fromUtf8(ulvexocr::ui::kHintText));
    return;
  }
  waitForRecognition(finished);
  // The crop is saved in the scratch folder as capture-1.png, and the path box shows that path.
  QCOMPARE(pathBox()->text(), QDir(window_->scratchFolder()).filePath(QStringLiteral("capture-1.png")));
  QCOMPARE(server_->requests().size(), std::size_t{1});
  const QImage sent = QImage::fromData(SentImage(server_->requests().front()));
  const int r = static_cast<int>(ratio);
  // At ratio 2 the 50 × 30 logical selection arrives as 100 × 60 real pixels, cut at (20, 40).
  QCOMPARE(sent.size(), QSize(50 * r, 30 * r));
  QVERIFY(SamePixels(sent, screen.copy(10 * r, 20 * r, 50 * r, 30 * r)));
  // The captured text is on the clipboard too, and the hint's place says so.
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Line1\nLine2"));
  QCOMPARE(hint->text(), QStringLiteral("已复制到剪贴板"));

  // A recognition that no capture started leaves the clipboard to the user
  // and brings the hint back.
  QApplication::clipboard()->setText(QStringLiteral("the user's own"));
  const QString path = file(QStringLiteral("page.png"));
  QVERIFY(WriteFile(path, "x"));
  pathBox()->setText(path);
  // This recognition is started from the path box and 按钮2, with no capture involved.
  control<QPushButton>("按钮2")->click();
  waitForRecognition(finished);
  QCOMPARE(window_->resultText(), QStringLiteral("Line1\nLine2"));
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("the user's own"));
  QCOMPARE(hint->text(), QString::fromUtf8(ulvexocr::ui::kHintText));
}

void WindowInputTest::captureWithoutTextKeepsTheClipboard() {
  // With an answer of no lines the capture still makes a request but produces no text to copy.
  server_ = std::make_unique<TestServer>(Answer(200, R"({"lines":[]})"));
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server_->url()));
  QApplication::clipboard()->setText(QStringLiteral("the user's own"));
  const QSize logical = QGuiApplication::primaryScreen()->geometry().size();
  // The frozen screen uses ratio 1, so the overlay's logical points are also real pixels.
  freezeScreen(PatternImage(logical.width(), logical.height()));
  CaptureOverlay* overlay = startCapture();
  QVERIFY(overlay);
  QVERIFY(QTest::qWaitForWindowExposed(overlay));
  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(10, 20));
  QTest::mouseMove(overlay, QPoint(60, 50));
  QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(60, 50));
  waitForRecognition(finished);
  QCOMPARE(server_->requests().size(), std::size_t{1});
  // With nothing recognised, the user's clipboard text stays, and the hint shows the
  // kNothingToCopy message.
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("the user's own"));
  QCOMPARE(control<QLabel>("透明标签1")->text(), QString::fromUtf8(ulvexocr::ui::kNothingToCopy));
}

void WindowInputTest::captureFailureIsTold() {
  window_->setScreenGrabber(
      []() -> std::expected<std::vector<ulvexocr::FrozenScreen>, ulvexocr::CaptureError> {
        return std::unexpected(ulvexocr::CaptureError{ulvexocr::ui::CaptureFailure::kGrabFailed, "screen-0"});
      });
  pathBox()->setText(QStringLiteral("typed before"));
  QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
  // The exact text of the warning is checked, including the screen name carried in the error.
  QTRY_COMPARE(warnings_->texts, QStringList{"无法截图：无法读取屏幕内容：screen-0"});
  QVERIFY(window_->isVisible());
  QVERIFY(!window_->isCapturing());
  // A grab that fails leaves the window shown with its path untouched, and no request is sent.
  QCOMPARE(pathBox()->text(), QStringLiteral("typed before"));
  QCOMPARE(server_->requests().size(), std::size_t{0});
}

void WindowInputTest::captureIgnoredWhileRecognizing() {
  server_ = std::make_unique<TestServer>(Answer(200, kTwoLines, std::chrono::seconds(60)));
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server_->url()));
  // Counts the calls to the grabber; it must stay at zero, proving no screen was even read.
  int grabs = 0;
  window_->setScreenGrabber([&] {
    ++grabs;
    return std::vector<ulvexocr::FrozenScreen>{{QGuiApplication::primaryScreen(), PatternImage(10, 10)}};
  });
  const QString path = file(QStringLiteral("page.png"));
  QVERIFY(WriteFile(path, "x"));
  pathBox()->setText(path);
  control<QPushButton>("按钮2")->click();
  QTRY_COMPARE(server_->requests().size(), std::size_t{1});
  // Both the shortcut and a direct call to OnCaptureScreen are tried while the recognition runs.
  QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier | Qt::AltModifier);
  window_->OnCaptureScreen();
  // Half a second gives a capture that slipped through time to hide the window or call the
  // grabber.
  QTest::qWait(500);
  QVERIFY(!window_->isCapturing());
  QVERIFY(window_->isVisible());
  QCOMPARE(grabs, 0);
  // Cancelling releases the 60-second answer before cleanup.
  window_->cancelRecognition();
  QTRY_VERIFY(!window_->isRecognizing());
}

// The overlay as the README shows it: a page of text frozen on the screen,
// a selection over one paragraph. The picture is kept where
// ULVEXOCR_CAPTURE_SCREENSHOT names a file.
void WindowInputTest::capturePicture() {
  // The frozen screen is built at the primary screen's logical size at ratio 1.
  QImage screen(QGuiApplication::primaryScreen()->geometry().size(), QImage::Format_RGB32);
  screen.fill(QColor(0xf4, 0xf4, 0xf4));
  {
    QPainter painter(&screen);
    // The page leaves a 60-pixel margin on each side and 40 at the top, and reaches the bottom
    // edge.
    const QRect page(60, 40, screen.width() - 120, screen.height() - 40);
    painter.fillRect(page, Qt::white);
    painter.setPen(QColor(0xd0, 0xd0, 0xd0));
    painter.drawRect(page.adjusted(0, 0, -1, -1));
    painter.setPen(Qt::black);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(22);
    painter.setFont(font);
    const QStringList lines = {
        QStringLiteral("截图识别"),
        QString(),
        QStringLiteral("按 Ctrl+Alt+A，或从桌面的菜单选择“截图识别”，"),
        QStringLiteral("然后在屏幕上拖出一个矩形，松开鼠标即开始识别。"),
        QStringLiteral("Esc 或右键取消，窗口恢复原样。"),
        QString(),
        QStringLiteral("This is a lot of 12 point text to test the"),
        QStringLiteral("ocr code and see if it works on all types"),
        QStringLiteral("of file format."),
    };
    // The first baseline is 60 pixels below the page's top, 50 pixels in from its left edge, and
    // each line is 38 pixels below the last.
    int y = page.top() + 60;
    for (const QString& line : lines) {
      painter.drawText(page.left() + 50, y, line);
      y += 38;
    }
  }
  freezeScreen(screen);
  CaptureOverlay* overlay = startCapture();
  QVERIFY(overlay);
  QVERIFY(QTest::qWaitForWindowExposed(overlay));
  // The drag from (96, 134) to (640, 262) frames a band of the page's lines, and the grab is taken
  // while the button is still held.
  QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(96, 134));
  QTest::mouseMove(overlay, QPoint(640, 262));
  const QImage picture = overlay->grab().toImage();
  QCOMPARE(picture.pixelColor(300, 200), screen.pixelColor(300, 200));   // undimmed inside
  QVERIFY(picture.pixelColor(300, 400) != screen.pixelColor(300, 400));  // dimmed outside
  // The picture is written only when the environment variable names a non-empty target, and a
  // failed save fails the test.
  if (const QString target = qEnvironmentVariable("ULVEXOCR_CAPTURE_SCREENSHOT"); !target.isEmpty()) {
    QVERIFY(picture.save(target));
  }
  // Escape cancels, and the test waits for the window to be shown again so that the next test
  // starts from a normal state.
  QTest::keyClick(overlay, Qt::Key_Escape);
  QTRY_VERIFY(window_->isVisible());
}

// QTEST_MAIN supplies main, creating the application object and running every test slot; the moc
// include is needed because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(WindowInputTest)
#include "window_input_test.moc"
