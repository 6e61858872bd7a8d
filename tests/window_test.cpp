// The window against a real loopback service: layout, the two commands, a
// pending recognition, and the warnings of every kind of failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/main_window.h"
#include "app/translations.h"
#include "encoding/percent.h"
#include "protocol/protocol.h"
#include "client/local_service.h"
#include "client/request.h"
#include "settings/settings.h"
#include "tests/support/program.h"
#include "tests/support/test_server.h"
#include "tests/support/window_testing.h"

using ulvexocr::MainWindow;
using ulvexocr::testing::Answer;
using ulvexocr::testing::TestServer;
using ulvexocr::testing::WarningCatcher;

namespace {

constexpr char kTwoLines[] = R"({"lines":["Line1","Line2"]})";
constexpr char kHint[] = "识别时间的长短视文字数量等限制！";
const QRect kHintRect{0, 360, 392, 24};

// The image field that the request must end with for `content`; Qt's own
// encoders stand in for the client's here.
std::string EncodedImage(const QByteArray& content) {
  return content.toBase64().toPercentEncoding().toStdString();
}

bool WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

}  // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void windowSettings();
  void controls_data();
  void controls();
  void layoutAsSeen();
  void editBoxesAreBlackOnWhite();
  void pathBoxLooksDisabledWhileRecognizing();
  void standardDialogsSpeakChinese();
  void hintLabel();

  void recognizedLines_data();
  void recognizedLines();
  void longResultWrapsWithoutScrollBars();
  void emptyFileIsSent();
  void pathWithBlanksIsUsedAsTyped();
  void pendingRecognitionKeepsWindowAliveAndEscCancels();
  void closingCancelsAtOnce();
  void destroyingMidRecognition();

  void openPicture_data();
  void openPicture();

  void failures_data();
  void failures();
  void fileIsReadOnTheWorker();
  void localService_data();
  void localService();
  void workerExceptions_data();
  void workerExceptions();

  void screenshot();

 private:
  template <typename T>
  T* control(const char* name) {
    return window_->findChild<T*>(QString::fromUtf8(name));
  }
  void typePath(const QString& path) { control<QLineEdit>("编辑框1")->setText(path); }
  // Points the window at `server` and types the path of a small image file.
  void pointAt(const TestServer& server, const QByteArray& image = "x") {
    qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server.url()));
    const QString path = dir_->filePath(QStringLiteral("page.png"));
    QVERIFY(WriteFile(path, image));
    typePath(path);
  }
  void clickStart() { QTest::mouseClick(control<QPushButton>("按钮2"), Qt::LeftButton); }
  // Clicks 开始识别 and waits until the recognition has ended.
  void recognize();
  QString result() { return control<QPlainTextEdit>("编辑框2")->toPlainText(); }

  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QTemporaryDir> dir_;
  // Every test runs with one, so that a warning never blocks it.
  std::unique_ptr<WarningCatcher> warnings_;
};

void WindowTest::init() {
  ulvexocr::testing::ClearProxyVariables();
  qunsetenv(ulvexocr::kServiceUrlSetting);
  qunsetenv(ulvexocr::kSignatureSetting);
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  warnings_ = std::make_unique<WarningCatcher>();
  window_ = std::make_unique<MainWindow>();
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void WindowTest::cleanup() {
  window_.reset();
  dir_.reset();
  warnings_.reset();
}

void WindowTest::recognize() {
  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  clickStart();
  QVERIFY(window_->isRecognizing());
  QVERIFY(finished.wait(10000));
  QVERIFY(!window_->isRecognizing());
  QCOMPARE(warnings_->texts, QStringList());
}

void WindowTest::windowSettings() {
  QCOMPARE(window_->windowTitle(), QStringLiteral("UlvexOCR模块 Demo"));
  QCOMPARE(window_->pos(), QPoint(50, 50));
  QCOMPARE(window_->size(), QSize(392, 384));
  QCOMPARE(window_->minimumSize(), QSize(392, 384));
  QCOMPARE(window_->maximumSize(), QSize(392, 384));
  QVERIFY(window_->windowIcon().availableSizes().contains(QSize(256, 256)));
  const QImage icon = window_->windowIcon().pixmap(QSize(256, 256)).toImage();
  QVERIFY(icon.hasAlphaChannel());
  QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);  // transparent corner
}

void WindowTest::controls_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("textProperty");
  QTest::addColumn<QString>("text");
  QTest::addColumn<Qt::FocusPolicy>("focus");

  QTest::newRow("path box 编辑框1") << "编辑框1"
                                    << "QLineEdit" << QRect(2, 3, 208, 24) << "text"
                                    << "" << Qt::StrongFocus;
  QTest::newRow("open button 按钮1") << "按钮1"
                                     << "QPushButton" << QRect(212, 3, 88, 24) << "text"
                                     << "打开图片" << Qt::StrongFocus;
  QTest::newRow("start button 按钮2") << "按钮2"
                                      << "QPushButton" << QRect(303, 3, 88, 24) << "text"
                                      << "开始识别" << Qt::StrongFocus;
  QTest::newRow("result box 编辑框2") << "编辑框2"
                                      << "QPlainTextEdit" << QRect(0, 32, 392, 328) << "plainText"
                                      << "" << Qt::StrongFocus;
  QTest::newRow("hint label 透明标签1") << "透明标签1"
                                        << "QLabel" << kHintRect << "text" << kHint << Qt::NoFocus;
}

void WindowTest::controls() {
  QFETCH(QString, name);
  QFETCH(QString, kind);
  QFETCH(QRect, geometry);
  QFETCH(QString, textProperty);
  QFETCH(QString, text);
  QFETCH(Qt::FocusPolicy, focus);

  auto* widget = window_->findChild<QWidget*>(name);
  QVERIFY(widget);
  QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
  QCOMPARE(widget->parentWidget(), window_.get());
  QCOMPARE(widget->geometry(), geometry);
  QCOMPARE(widget->property(textProperty.toUtf8()).toString(), text);
  QCOMPARE(widget->focusPolicy(), focus);
  QVERIFY(widget->isVisible());
  QVERIFY(widget->isEnabled());
}

// The layout as a user sees it, whatever its numbers: every control inside
// the window and none over another; the path box and the two buttons in one
// row, left to right, above the result box, which takes most of the window;
// the hint under it, at the bottom; and every text whole inside its control
// in the font it is drawn with.
void WindowTest::layoutAsSeen() {
  auto* pathBox = control<QLineEdit>("编辑框1");
  auto* openButton = control<QPushButton>("按钮1");
  auto* startButton = control<QPushButton>("按钮2");
  auto* resultBox = control<QPlainTextEdit>("编辑框2");
  auto* hint = control<QLabel>("透明标签1");
  const QList<QWidget*> controls{pathBox, openButton, startButton, resultBox, hint};
  for (QWidget* widget : controls) {
    QVERIFY(widget);
    QVERIFY2(window_->rect().contains(widget->geometry()), qPrintable(widget->objectName()));
  }
  for (qsizetype i = 0; i < controls.size(); ++i) {
    for (qsizetype j = i + 1; j < controls.size(); ++j) {
      QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
               qPrintable(controls[i]->objectName() + " overlaps " + controls[j]->objectName()));
    }
  }

  const QList<QWidget*> row{pathBox, openButton, startButton};
  for (qsizetype i = 0; i + 1 < row.size(); ++i) {
    const QRect left = row[i]->geometry(), right = row[i + 1]->geometry();
    QVERIFY2(left.right() < right.left(), qPrintable(row[i]->objectName()));
    QVERIFY2(qAbs(left.center().y() - right.center().y()) <= 1, qPrintable(row[i]->objectName()));
  }
  for (QWidget* widget : row) QVERIFY(widget->geometry().bottom() < resultBox->geometry().top());
  QVERIFY(resultBox->geometry().bottom() < hint->geometry().top());
  QVERIFY(window_->rect().bottom() - hint->geometry().bottom() <= 2);
  QVERIFY(resultBox->width() * resultBox->height() > window_->width() * window_->height() / 2);

  // A caption needs the style's margin and frame around it, as the style
  // sizes a button for it, else it touches the border or is cut.
  for (QPushButton* button : {openButton, startButton}) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QStyle* style = button->style();
    const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    const int around = style->pixelMetric(QStyle::PM_ButtonMargin, &option, button) +
                       2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
    const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    QVERIFY2(text.width() + around <= button->width() && text.height() <= room.height(),
             qPrintable(QStringLiteral("%1: text %2 x %3 and %4 around it in %5 x %6")
                            .arg(button->text())
                            .arg(text.width())
                            .arg(text.height())
                            .arg(around)
                            .arg(button->width())
                            .arg(room.height())));
  }
  // As QLineEdit describes its frame to the style (its own way is protected).
  QStyleOptionFrame frame;
  frame.initFrom(pathBox);
  frame.lineWidth = pathBox->hasFrame() ? pathBox->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, pathBox) : 0;
  frame.state |= QStyle::State_Sunken;
  const QRect pathRoom = pathBox->style()->subElementRect(QStyle::SE_LineEditContents, &frame, pathBox);
  QVERIFY2(pathBox->fontMetrics().height() <= pathRoom.height(),
           qPrintable(QStringLiteral("%1 in %2").arg(pathBox->fontMetrics().height()).arg(pathRoom.height())));
  const QFontMetrics hintMetrics(hint->font());
  const QRect hintText = hintMetrics.boundingRect(hint->text());
  QVERIFY2(hintText.width() <= hint->contentsRect().width() && hintMetrics.height() <= hint->contentsRect().height(),
           qPrintable(QStringLiteral("%1 x %2 in %3 x %4")
                          .arg(hintText.width())
                          .arg(hintMetrics.height())
                          .arg(hint->contentsRect().width())
                          .arg(hint->contentsRect().height())));
}

void WindowTest::editBoxesAreBlackOnWhite() {
  for (const char* name : {"编辑框1", "编辑框2"}) {
    auto* edit = control<QWidget>(name);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      QCOMPARE(edit->palette().color(group, QPalette::Text), QColor(Qt::black));
      QCOMPARE(edit->palette().color(group, QPalette::Base), QColor(Qt::white));
    }
  }
}

// While a recognition runs the path box takes no input, and must look it:
// grey text on the window's background instead of black on white.
void WindowTest::pathBoxLooksDisabledWhileRecognizing() {
  TestServer server(Answer(200, kTwoLines, std::chrono::seconds(60)));
  pointAt(server);
  auto* pathBox = control<QLineEdit>("编辑框1");
  // Inside the frame, below the text.
  const QPoint background(pathBox->width() - 6, pathBox->height() - 4);
  const auto colourAt = [&](QPoint point) {
    const QImage image = pathBox->grab().toImage();
    return image.pixelColor(point * image.devicePixelRatio());
  };
  const auto darkestText = [&] {
    const QImage image = pathBox->grab().toImage();
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 4; x < image.width() / 2; ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
    }
    return darkest;
  };
  QCOMPARE(colourAt(background), QColor(Qt::white));
  QVERIFY(darkestText() < 40);

  clickStart();
  QTRY_COMPARE(server.requests().size(), std::size_t{1});
  QVERIFY(!pathBox->isEnabled());
  QCOMPARE(colourAt(background), window_->palette().color(QPalette::Window));
  QVERIFY(colourAt(background) != QColor(Qt::white));
  QVERIFY2(darkestText() > 90, qPrintable(QString::number(darkestText())));

  window_->cancelRecognition();
  QTRY_VERIFY(pathBox->isEnabled());
  QCOMPARE(colourAt(background), QColor(Qt::white));
}

// Qt's own Chinese translations: the open dialog and the warnings' buttons.
void WindowTest::standardDialogsSpeakChinese() {
  const std::optional<QString> missing = ulvexocr::InstallChineseQtTranslations(*qApp);
  QVERIFY2(!missing, qPrintable(missing.value_or(QString())));

  QMessageBox box(QMessageBox::Warning, window_->windowTitle(), QStringLiteral("x"), QMessageBox::Ok);
  QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));

  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  auto* lookIn = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
  QVERIFY(lookIn);
  QCOMPARE(lookIn->text(), QStringLiteral("查找范围："));
  QStringList buttons;
  for (const QPushButton* button : dialog.findChildren<QPushButton*>()) buttons << button->text();
  QVERIFY2(buttons.contains(QStringLiteral("取消")), qPrintable(buttons.join(u',')));
}

void WindowTest::hintLabel() {
  auto* label = control<QLabel>("透明标签1");
  QCOMPARE(label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  QVERIFY(!label->autoFillBackground());
  QCOMPARE(label->font().pixelSize(), 16);
  QCOMPARE(label->font().weight(), QFont::Normal);

  // The face where it is installed, else a CJK face from Debian, and one
  // that has every character of the hint.
  const QString family = QFontInfo(label->font()).family();
  if (QFontDatabase::families().contains(QStringLiteral("文星准圆"))) {
    QCOMPARE(family, QStringLiteral("文星准圆"));
  } else {
    QVERIFY2(family.contains(QStringLiteral("CJK")) || family.contains(QStringLiteral("WenQuanYi")),
             qPrintable(family));
  }
  const QFontMetrics metrics(label->font());
  for (const char32_t c : label->text().toUcs4())
    QVERIFY2(metrics.inFontUcs4(c), qPrintable(QString::number(c, 16)));

  // A click on the label leaves the focus where it was.
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  control<QLineEdit>("编辑框1")->setFocus();
  QTest::mouseClick(label, Qt::LeftButton);
  QCOMPARE(QApplication::focusWidget(), control<QWidget>("编辑框1"));
}

void WindowTest::recognizedLines_data() {
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QString>("expected");

  QTest::newRow("two lines") << kTwoLines << "Line1\nLine2";
  QTest::newRow("escaped Chinese") << R"({"lines":["\u8bc6\u522b","\u6587\u5b57"]})"
                                   << "识别\n文字";
  QTest::newRow("one line") << R"(["only"])"
                            << "only";
  QTest::newRow("carriage return escaped inside a line") << R"(["before\rafter"])"
                                                         << "before\nafter";
  QTest::newRow("valid reply without lines") << R"({"lines":[]})"
                                             << "";
}

// Covers the first click, a second click on the same file (one copy, not
// two), and text typed into the result box by hand (gone at the next run).
void WindowTest::recognizedLines() {
  QFETCH(QString, reply);
  QFETCH(QString, expected);

  TestServer server(Answer(200, reply.toStdString()));
  pointAt(server, "\x89PNG\r\n\x1a\nnot really");
  auto* resultBox = control<QPlainTextEdit>("编辑框2");
  QTest::keyClicks(resultBox, QStringLiteral("typed by hand"));
  QCOMPARE(result(), QStringLiteral("typed by hand"));

  for (int run = 1; run <= 2; ++run) {
    recognize();
    QCOMPARE(result(), expected);
    QVERIFY(!result().contains(QLatin1Char('\r')));
    QCOMPARE(resultBox->blockCount(), static_cast<int>(expected.count(QLatin1Char('\n')) + 1));
    QCOMPARE(server.requests().size(), static_cast<std::size_t>(run));
  }
  const TestServer::Request request = server.requests().front();
  QCOMPARE(request.method, std::string("POST"));
  QCOMPARE(request.path, std::string(ulvexocr::kRecognitionPath));
  QVERIFY(request.body.ends_with(EncodedImage("\x89PNG\r\n\x1a\nnot really")));
  QVERIFY(control<QPushButton>("按钮2")->isEnabled());
}

void WindowTest::longResultWrapsWithoutScrollBars() {
  std::string reply = R"([")" + std::string(300, 'W');
  for (int i = 0; i < 60; ++i) reply += R"(",")" + std::to_string(i);
  reply += R"("])";
  TestServer server(Answer(200, reply));
  pointAt(server);

  recognize();
  auto* resultBox = control<QPlainTextEdit>("编辑框2");
  QCOMPARE(resultBox->blockCount(), 61);
  QVERIFY(resultBox->document()->firstBlock().layout()->lineCount() > 1);
  QVERIFY(!resultBox->verticalScrollBar()->isVisible());
  QVERIFY(!resultBox->horizontalScrollBar()->isVisible());
}

void WindowTest::emptyFileIsSent() {
  TestServer server(Answer(200, kTwoLines));
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server.url()));
  const QString path = dir_->filePath(QStringLiteral("empty.png"));
  QVERIFY(WriteFile(path, {}));
  typePath(path);

  recognize();
  QCOMPARE(server.requests().size(), std::size_t{1});
  QVERIFY(server.requests().front().body.ends_with(std::string(ulvexocr::kImageField) + "=" +
                                                   ulvexocr::PercentEncode(ulvexocr::kImageDataUrlOpening)));
  QCOMPARE(result(), QStringLiteral("Line1\nLine2"));
}

void WindowTest::pathWithBlanksIsUsedAsTyped() {
  TestServer server(Answer(200, kTwoLines));
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server.url()));
  // Leading, inner and trailing blanks; trimming would name another file.
  const QString path = dir_->filePath(QStringLiteral(" scan  01 .png "));
  const QByteArray content("blanks in the name");
  QVERIFY(WriteFile(path, content));
  QVERIFY(WriteFile(dir_->filePath(QStringLiteral("scan  01 .png")), "the trimmed name"));
  auto* pathBox = control<QLineEdit>("编辑框1");
  QTest::keyClicks(pathBox, path);
  QCOMPARE(pathBox->text(), path);

  recognize();
  QCOMPARE(server.requests().size(), std::size_t{1});
  QVERIFY(server.requests().front().body.ends_with(EncodedImage(content)));
  QCOMPARE(result(), QStringLiteral("Line1\nLine2"));
}

void WindowTest::pendingRecognitionKeepsWindowAliveAndEscCancels() {
  TestServer server(Answer(200, kTwoLines, std::chrono::seconds(60)));
  pointAt(server);
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  int chooserCalls = 0;
  window_->setFileChooser([&](QWidget*) {
    ++chooserCalls;
    return std::optional<QString>();
  });
  clickStart();
  QTRY_COMPARE(server.requests().size(), std::size_t{1});
  QVERIFY(window_->isRecognizing());
  QVERIFY(!control<QPushButton>("按钮1")->isEnabled());
  QVERIFY(!control<QPushButton>("按钮2")->isEnabled());
  QVERIFY(!control<QLineEdit>("编辑框1")->isEnabled());
  QVERIFY(QApplication::overrideCursor());
  QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

  // The GUI thread is free: a repaint goes through and the window can be grabbed.
  bool paintSeen = false;
  struct PaintWatcher : QObject {
    bool* seen;
    explicit PaintWatcher(bool* s) : seen(s) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) *seen = true;
      return false;
    }
  } watcher(&paintSeen);
  control<QWidget>("编辑框2")->installEventFilter(&watcher);
  control<QWidget>("编辑框2")->update();
  QTRY_VERIFY(paintSeen);
  QVERIFY(!window_->grab().isNull());

  // Nothing the user does starts another command.
  clickStart();
  QTest::mouseClick(control<QPushButton>("按钮1"), Qt::LeftButton);
  QTest::keyClicks(control<QLineEdit>("编辑框1"), QStringLiteral("more"));
  QTest::qWait(300);
  QCOMPARE(server.requests().size(), std::size_t{1});
  QCOMPARE(chooserCalls, 0);
  QCOMPARE(control<QLineEdit>("编辑框1")->text(), dir_->filePath(QStringLiteral("page.png")));

  // Esc reaches the window from whichever control has the focus.
  QWidget* focused = QApplication::focusWidget();
  QTest::keyClick(focused ? focused : window_.get(), Qt::Key_Escape);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->isRecognizing(), 5000);
  QCOMPARE(result(), QString());
  QCOMPARE(warnings_->texts, QStringList());
  QVERIFY(control<QPushButton>("按钮2")->isEnabled());
  QVERIFY(control<QLineEdit>("编辑框1")->isEnabled());
  QVERIFY(!QApplication::overrideCursor());
}

void WindowTest::closingCancelsAtOnce() {
  TestServer server(Answer(200, kTwoLines, std::chrono::seconds(60)));
  pointAt(server);
  clickStart();
  QTRY_COMPARE(server.requests().size(), std::size_t{1});

  // Far less than the reply's delay: neither the close nor the window's end
  // waits for the service.
  QElapsedTimer clock;
  clock.start();
  QVERIFY(window_->close());
  QTRY_VERIFY_WITH_TIMEOUT(!window_->isRecognizing(), 5000);
  window_.reset();
  QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(!QApplication::overrideCursor());
  QCOMPARE(warnings_->texts, QStringList());
}

// The program's end after a close: the event loop has stopped, so the
// worker's result is still queued when the window goes. The destructor must
// not wait for the service, and the queued result must die with the window
// (under the sanitizers a delivery to it would be a use after free).
void WindowTest::destroyingMidRecognition() {
  TestServer server(Answer(200, kTwoLines, std::chrono::seconds(60)));
  pointAt(server);
  clickStart();
  QTRY_COMPARE(server.requests().size(), std::size_t{1});

  QElapsedTimer clock;
  clock.start();
  window_.reset();
  QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(!QApplication::overrideCursor());
  QTest::qWait(200);
  QCOMPARE(warnings_->texts, QStringList());
}

void WindowTest::openPicture_data() {
  QTest::addColumn<QString>("before");
  QTest::addColumn<std::optional<QString>>("chosen");
  QTest::addColumn<QString>("after");

  QTest::newRow("cancel keeps a typed path")
      << "typed/by hand.png" << std::optional<QString>() << "typed/by hand.png";
  QTest::newRow("cancel keeps an empty box") << "" << std::optional<QString>() << "";
  QTest::newRow("chosen file replaces the path")
      << "typed/by hand.png" << std::optional<QString>("/pictures/chosen one.png")
      << "/pictures/chosen one.png";
}

void WindowTest::openPicture() {
  QFETCH(QString, before);
  QFETCH(std::optional<QString>, chosen);
  QFETCH(QString, after);

  QList<QWidget*> parents;
  window_->setFileChooser([&](QWidget* parent) {
    parents << parent;
    return chosen;
  });
  typePath(before);
  QTest::mouseClick(control<QPushButton>("按钮1"), Qt::LeftButton);
  QCOMPARE(parents, QList<QWidget*>{window_.get()});
  QCOMPARE(control<QLineEdit>("编辑框1")->text(), after);
}

void WindowTest::failures_data() {
  // In `path` and `fragments`, "<dir>" stands for a fresh folder, "<path>"
  // for the path and "<url>" for the service URL; `service` is "server"
  // (answering `status` and `reply`), "refused" (a closed port) or a URL.
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("service");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("reply");
  QTest::addColumn<QStringList>("fragments");
  QTest::addColumn<int>("requests");

  const QString file = QStringLiteral("<dir>/page.png");
  QTest::newRow("empty path") << ""
                              << "server" << 200 << kTwoLines << QStringList{"没有图片路径", "打开图片"} << 0;
  QTest::newRow("missing file") << "<dir>/missing.png"
                                << "server" << 200 << kTwoLines
                                << QStringList{"无法读取图片文件", "<path>", "文件不存在"} << 0;
  QTest::newRow("folder instead of a file")
      << "<dir>"
      << "server" << 200 << kTwoLines << QStringList{"无法读取图片文件", "<path>", "文件夹"} << 0;
  QTest::newRow("FIFO without a writer")
      << "<dir>/fifo"
      << "server" << 200 << kTwoLines << QStringList{"无法读取图片文件", "<path>", "不是普通文件"} << 0;
  QTest::newRow("endless device") << "/dev/zero"
                                  << "server" << 200 << kTwoLines
                                  << QStringList{"无法读取图片文件", "<path>", "不是普通文件"} << 0;
  QTest::newRow("malformed service URL") << file << "ftp://127.0.0.1" << 200 << kTwoLines
                                         << QStringList{"设置有误", ulvexocr::kServiceUrlSetting} << 0;
  QTest::newRow("unreachable service")
      << file << "refused" << 200 << kTwoLines << QStringList{"无法连接识别服务", "<url>"} << 0;
  QTest::newRow("error status 500 without lines")
      << file << "server" << 500 << "Internal Server Error" << QStringList{"识别服务返回错误状态 500"} << 1;
  QTest::newRow("error status 400 with the service's reason")
      << file << "server" << 400 << R"({"error":"not an image"})"
      << QStringList{"读不了这个文件", "状态 400", "换一个图片文件", "识别服务的说明：not an image"} << 1;
  QTest::newRow("error status 403: the signature")
      << file << "server" << 403 << R"({"error":"wrong signature"})"
      << QStringList{"签名", "状态 403", "ULVEXOCR_SIGNATURE", "识别服务的说明：wrong signature"} << 1;
  QTest::newRow("redirect") << file << "server" << 302 << ""
                            << QStringList{"转向", "302", "ULVEXOCR_SERVICE_URL"} << 1;
  QTest::newRow("error reply with head")
      << file << "server" << 200 << R"({"head":{"code":"1","msg":"bad sig"}})"
      << QStringList{"识别服务返回了错误回复"} << 1;
  QTest::newRow("error reply with head and status 403")
      << file << "server" << 403 << R"({"head":{"code":"403"}})"
      << QStringList{"识别服务返回了错误回复", "状态 403"} << 1;
}

void WindowTest::failures() {
  QFETCH(QString, path);
  QFETCH(QString, service);
  QFETCH(int, status);
  QFETCH(QString, reply);
  QFETCH(QStringList, fragments);
  QFETCH(int, requests);

  TestServer server(Answer(status, reply.toStdString()));
  // Held bound but not listening, so that no other test can take the port.
  std::optional<ulvexocr::testing::ClosedPort> closed;
  QString url = service;
  if (service == QLatin1String("server")) {
    url = QString::fromStdString(server.url());
  } else if (service == QLatin1String("refused")) {
    url = QString::fromStdString(closed.emplace().url());
  }
  qputenv(ulvexocr::kServiceUrlSetting, url.toUtf8());
  QVERIFY(WriteFile(dir_->filePath(QStringLiteral("page.png")), "x"));
  const QByteArray fifo = QFile::encodeName(dir_->filePath(QStringLiteral("fifo")));
  QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
  // Should a reader wait on the FIFO after all, a writer coming and going
  // frees it, so that the test fails instead of hanging.
  const auto releaseReader = qScopeGuard([&] {
    if (const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  });
  path.replace(QStringLiteral("<dir>"), dir_->path());
  typePath(path);
  control<QPlainTextEdit>("编辑框2")->setPlainText(QStringLiteral("the previous result"));

  clickStart();
  QTRY_COMPARE_WITH_TIMEOUT(warnings_->texts.size(), 1, 10000);
  QTRY_VERIFY(!window_->isRecognizing());
  QCOMPARE(warnings_->icons.front(), QMessageBox::Warning);
  for (QString fragment : fragments) {
    fragment.replace(QStringLiteral("<path>"), path).replace(QStringLiteral("<url>"), url);
    QVERIFY2(warnings_->texts.front().contains(fragment),
             qPrintable(warnings_->texts.front() + " lacks " + fragment));
  }
  QCOMPARE(result(), QString());
  QCOMPARE(server.requests().size(), static_cast<std::size_t>(requests));
  QVERIFY(control<QPushButton>("按钮1")->isEnabled());
  QVERIFY(control<QPushButton>("按钮2")->isEnabled());
  QVERIFY(control<QLineEdit>("编辑框1")->isEnabled());
  QCOMPARE(control<QLineEdit>("编辑框1")->text(), path);
}

// The click hands the file to the worker: right after it the window is busy
// and no warning is out yet, even for a file that does not exist. An empty
// path is told at once.
void WindowTest::fileIsReadOnTheWorker() {
  TestServer server(Answer(200, kTwoLines));
  qputenv(ulvexocr::kServiceUrlSetting, QByteArray::fromStdString(server.url()));
  auto* start = control<QPushButton>("按钮2");
  start->click();
  QCOMPARE(warnings_->texts.size(), 1);
  QVERIFY(!window_->isRecognizing());

  const QString path = dir_->filePath(QStringLiteral("missing.png"));
  typePath(path);
  start->click();
  QVERIFY(window_->isRecognizing());
  QCOMPARE(warnings_->texts.size(), 1);
  QVERIFY(!start->isEnabled());
  QVERIFY(!control<QPushButton>("按钮1")->isEnabled());
  QVERIFY(!control<QLineEdit>("编辑框1")->isEnabled());
  QVERIFY(QApplication::overrideCursor());
  QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

  QTRY_COMPARE(warnings_->texts.size(), 2);
  QVERIFY(warnings_->texts.back().contains(path));
  QVERIFY(warnings_->texts.back().contains(QStringLiteral("文件不存在")));
  QVERIFY(!window_->isRecognizing());
  QVERIFY(start->isEnabled());
  QVERIFY(!QApplication::overrideCursor());
  QCOMPARE(server.requests().size(), std::size_t{0});
}

// The window as main() wires it, with nothing answering at the service URL:
// busy while the local service loads, then the result, or the service's own
// first line of standard error in the warning.
void WindowTest::localService_data() {
  QTest::addColumn<QByteArray>("tessdata");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QStringList>("fragments");

  QTest::newRow("starts") << QByteArray() << "The quick brown dog" << QStringList();
  QTest::newRow("fails to start") << QByteArray("/nonexistent") << ""
                                  << QStringList{"无法启动本地识别服务",
                                                 "ulvexocr-service: the language chi_sim is not installed"};
}

void WindowTest::localService() {
  QFETCH(QByteArray, tessdata);
  QFETCH(QString, text);
  QFETCH(QStringList, fragments);

  const QByteArray oldTessdata = qgetenv("TESSDATA_PREFIX");
  // A missing Tesseract language is what makes the service fail here.
  if (!tessdata.isEmpty()) {
    qputenv("TESSDATA_PREFIX", tessdata);
    qputenv("ULVEXOCR_ENGINE", "tesseract");
  }
  const auto restore = qScopeGuard([&] {
    qunsetenv("ULVEXOCR_ENGINE");
    if (oldTessdata.isEmpty()) {
      qunsetenv("TESSDATA_PREFIX");
    } else {
      qputenv("TESSDATA_PREFIX", oldTessdata);
    }
  });
  const ulvexocr::testing::ClosedPort closed;
  ulvexocr::LocalServiceClient client(std::string(ULVEXOCR_BIN_DIR "/ulvexocr-service"));
  // The window's worker must be done with the client before the client goes,
  // also when a check below fails.
  const auto dropWindow = qScopeGuard([&] { window_.reset(); });
  // The closed port stands for the untouched default address.
  window_->setRecognizer([&](ulvexocr::ByteView image, const ulvexocr::Settings& settings,
                             const ulvexocr::RequestOptions& options) {
    ulvexocr::Settings local = settings;
    local.service_url = closed.url();
    local.may_start_local_service = true;
    return client.RecognizeImage(image, local, options);
  });
  typePath(QStringLiteral(ULVEXOCR_TESTDATA_DIR "/phototest.tif"));
  QSignalSpy finished(window_.get(), &MainWindow::recognitionFinished);
  clickStart();
  QVERIFY(window_->isRecognizing());
  QVERIFY(QApplication::overrideCursor());
  QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  QVERIFY(finished.wait(120000));
  QVERIFY(!QApplication::overrideCursor());
  if (text.isEmpty()) {
    QCOMPARE(warnings_->texts.size(), 1);
    for (const QString& fragment : fragments) {
      QVERIFY2(warnings_->texts.front().contains(fragment),
               qPrintable(warnings_->texts.front() + " lacks " + fragment));
    }
    QCOMPARE(result(), QString());
  } else {
    QCOMPARE(warnings_->texts, QStringList());
    QVERIFY2(result().contains(text), qPrintable(result()));
    QVERIFY(!client.started_url().empty());
  }
}

// Left to escape the worker, these would end the program.
void WindowTest::workerExceptions_data() {
  QTest::addColumn<bool>("outOfMemory");
  QTest::addColumn<QString>("fragment");

  QTest::newRow("out of memory") << true << "内存不足";
  QTest::newRow("any other exception") << false << "worker broke";
}

void WindowTest::workerExceptions() {
  QFETCH(bool, outOfMemory);
  QFETCH(QString, fragment);

  window_->setRecognizer(
      [&](ulvexocr::ByteView, const ulvexocr::Settings&,
          const ulvexocr::RequestOptions&) -> std::expected<std::string, ulvexocr::RecognitionError> {
        if (outOfMemory) throw std::bad_alloc();
        throw std::runtime_error("worker broke");
      });
  const QString path = dir_->filePath(QStringLiteral("page.png"));
  QVERIFY(WriteFile(path, "x"));
  typePath(path);

  clickStart();
  QTRY_COMPARE(warnings_->texts.size(), 1);
  QVERIFY2(warnings_->texts.front().contains(fragment), qPrintable(warnings_->texts.front()));
  QVERIFY(!window_->isRecognizing());
  QVERIFY(control<QPushButton>("按钮2")->isEnabled());
  QVERIFY(!QApplication::overrideCursor());
  QCOMPARE(result(), QString());
}

// A recognition of tests/data/phototest.tif as the README shows it; the
// picture is kept where ULVEXOCR_SCREENSHOT names a file, and
// ULVEXOCR_SCREENSHOT_SERVICE may name a real service to ask instead of the
// canned reply. The red hint must stand on the window's own background.
// The file is recognised from a 图片 folder, as a user keeps it, and the
// picture shows it under an ordinary home folder instead of the test's.
void WindowTest::screenshot() {
  TestServer server(Answer(200, R"({"lines":["This is a lot of 12 point text to test the",)"
                                R"("ocr code and see if it works on all types",)"
                                R"("of file format."]})"));
  const QString service = qEnvironmentVariable("ULVEXOCR_SCREENSHOT_SERVICE");
  qputenv(ulvexocr::kServiceUrlSetting,
          service.isEmpty() ? QByteArray::fromStdString(server.url()) : service.toUtf8());
  QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("图片")));
  const QString path = dir_->filePath(QStringLiteral("图片/phototest.tif"));
  QVERIFY(QFile::copy(QStringLiteral(ULVEXOCR_TESTDATA_DIR "/phototest.tif"), path));
  typePath(path);
  recognize();
  QVERIFY2(result().startsWith(QStringLiteral("This is a")), qPrintable(result()));
  typePath(QStringLiteral("/home/li/图片/phototest.tif"));
  control<QLineEdit>("编辑框1")->setCursorPosition(0);

  const QImage image = window_->grab().toImage();
  QCOMPARE(image.size() / image.devicePixelRatio(), QSize(392, 384));
  int red = 0;
  for (int y = kHintRect.top(); y <= kHintRect.bottom(); ++y) {
    for (int x = kHintRect.left(); x <= kHintRect.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) ++red;
    }
  }
  QVERIFY(red > 100);
  QCOMPARE(image.pixelColor(kHintRect.right() - 1, kHintRect.center().y()),
           window_->palette().color(QPalette::Window));

  if (const QString target = qEnvironmentVariable("ULVEXOCR_SCREENSHOT"); !target.isEmpty()) {
    QVERIFY(image.save(target));
  }
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
