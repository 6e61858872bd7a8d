#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <new>
#include <utility>

#include "app/failure_messages.h"
#include "recognition/image_file.h"
#include "settings/settings.h"

// The icon lives in a static library; nothing else would pull it into the link.
static void InitIconResource() { Q_INIT_RESOURCE(ulvexocr); }

namespace ulvexocr {
namespace {

// Window and control geometry, relative to the client area.
constexpr QPoint kWindowPosition{50, 50};
constexpr QSize kClientSize{392, 384};
constexpr QRect kPathEditRect{2, 3, 208, 24};
constexpr QRect kOpenButtonRect{212, 3, 88, 24};
constexpr QRect kStartButtonRect{303, 3, 88, 24};
constexpr QRect kResultEditRect{0, 32, 392, 328};
constexpr QRect kHintLabelRect{0, 360, 392, 24};
constexpr int kHintPixelSize = 16;

// The hint's face where it is installed, else CJK faces that Debian ships.
QStringList HintFontFamilies() {
  const QStringList installed = QFontDatabase::families();
  QStringList families;
  for (const QString& name : {QStringLiteral("文星准圆"), QStringLiteral("Noto Sans CJK SC"),
                              QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("WenQuanYi Micro Hei")}) {
    if (installed.contains(name, Qt::CaseInsensitive)) families << name;
  }
  return families;
}

// Black text on white, whatever the desktop's colour scheme.
void SetBlackOnWhite(QWidget* edit) {
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Text, Qt::black);
  edit->setPalette(palette);
}

std::optional<QString> ShowOpenFileDialog(QWidget* parent) {
  QString path = QFileDialog::getOpenFileName(parent);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The worker's whole job: the file, then the exchange. Anything thrown is
// turned into a warning; left to escape, it would end the program.
std::expected<std::string, QString> ReadAndRecognize(const QString& path, const Settings& settings,
                                                     const MainWindow::Recognizer& recognize,
                                                     std::stop_token stop) {
  try {
    const std::expected<Bytes, FileError> image =
        ReadRegularFile(QFile::encodeName(path).toStdString(), stop);
    if (!image && image.error().kind == FileError::Kind::kCancelled) return std::unexpected(QString());
    if (!image)
      return std::unexpected(DescribeUnreadableFile(path, FromUtf8(DescribeFileError(image.error()))));
    if (stop.stop_requested()) return std::unexpected(QString());
    RequestOptions options;
    options.cancel = std::move(stop);
    std::expected<std::string, RecognitionError> result = recognize(*image, settings, options);
    if (!result) {
      return std::unexpected(DescribeRecognitionFailure(result.error(), FromUtf8(settings.service_url)));
    }
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    return std::unexpected(QStringLiteral("识别失败：内存不足"));
  } catch (const std::exception& error) {
    return std::unexpected(QStringLiteral("识别失败：") + QString::fromLocal8Bit(error.what()));
  } catch (...) {
    return std::unexpected(QStringLiteral("识别失败：未知错误"));
  }
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      pathEdit_(new QLineEdit(this)),
      openButton_(new QPushButton(QStringLiteral("打开图片"), this)),
      startButton_(new QPushButton(QStringLiteral("开始识别"), this)),
      resultEdit_(new QPlainTextEdit(this)),
      hintLabel_(new QLabel(QStringLiteral("识别时间的长短视文字数量等限制！"), this)),
      chooseFile_(ShowOpenFileDialog),
      recognize_([](ByteView image, const Settings& settings, const RequestOptions& options) {
        return RecognizeImage(image, settings, options);
      }) {
  InitIconResource();
  setWindowTitle(QStringLiteral("UlvexOCR模块 Demo"));
  setWindowIcon(QIcon(QStringLiteral(":/icons/ulvexocr.png")));
  setFixedSize(kClientSize);
  move(kWindowPosition);

  pathEdit_->setObjectName(QStringLiteral("编辑框1"));
  pathEdit_->setGeometry(kPathEditRect);
  SetBlackOnWhite(pathEdit_);

  openButton_->setObjectName(QStringLiteral("按钮1"));
  openButton_->setGeometry(kOpenButtonRect);

  startButton_->setObjectName(QStringLiteral("按钮2"));
  startButton_->setGeometry(kStartButtonRect);

  resultEdit_->setObjectName(QStringLiteral("编辑框2"));
  resultEdit_->setGeometry(kResultEditRect);
  resultEdit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  resultEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  resultEdit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Recognised Chinese has no blanks to break at.
  resultEdit_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  SetBlackOnWhite(resultEdit_);

  hintLabel_->setObjectName(QStringLiteral("透明标签1"));
  hintLabel_->setGeometry(kHintLabelRect);
  hintLabel_->setFocusPolicy(Qt::NoFocus);
  hintLabel_->setAutoFillBackground(false);
  hintLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPalette hintPalette = hintLabel_->palette();
  hintPalette.setColor(QPalette::WindowText, QColor(255, 0, 0));
  hintLabel_->setPalette(hintPalette);
  QFont hintFont = hintLabel_->font();
  if (const QStringList families = HintFontFamilies(); !families.isEmpty()) hintFont.setFamilies(families);
  hintFont.setPixelSize(kHintPixelSize);
  hintFont.setWeight(QFont::Normal);
  hintFont.setItalic(false);
  hintLabel_->setFont(hintFont);

  connect(openButton_, &QPushButton::clicked, this, &MainWindow::OnOpenPicture);
  connect(startButton_, &QPushButton::clicked, this, &MainWindow::OnStartRecognition);
}

MainWindow::~MainWindow() {
  if (isRecognizing()) {
    worker_.request_stop();
    worker_.join();
    QApplication::restoreOverrideCursor();
  }
}

void MainWindow::setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

void MainWindow::setRecognizer(Recognizer recognizer) { recognize_ = std::move(recognizer); }

void MainWindow::OnOpenPicture() {
  if (const std::optional<QString> path = chooseFile_(this)) pathEdit_->setText(*path);
}

void MainWindow::OnStartRecognition() {
  if (isRecognizing()) return;
  resultEdit_->clear();

  const QString path = pathEdit_->text();
  if (path.isEmpty()) {
    showWarning(DescribeMissingPath());
    return;
  }
  std::expected<Settings, std::string> settings = LoadSettings();
  if (!settings) {
    showWarning(DescribeBadSetting(QString::fromStdString(settings.error())));
    return;
  }

  setBusy(true);
  try {
    worker_ = std::jthread(
        [this, path, settings = std::move(*settings), recognize = recognize_](std::stop_token stop) {
          std::expected<std::string, QString> result =
              ReadAndRecognize(path, settings, recognize, std::move(stop));
          // Back to the GUI thread; the destructor joins this thread before the
          // window stops existing, so `this` is still valid here.
          QMetaObject::invokeMethod(
              this, [this, result = std::move(result)]() mutable { finishRecognition(std::move(result)); },
              Qt::QueuedConnection);
        });
  } catch (const std::exception& error) {  // no thread to be had
    setBusy(false);
    showWarning(QStringLiteral("识别失败：无法启动识别线程：") + QString::fromLocal8Bit(error.what()));
  }
}

void MainWindow::cancelRecognition() {
  if (isRecognizing()) worker_.request_stop();
}

void MainWindow::finishRecognition(std::expected<std::string, QString> result) {
  const bool cancelled = worker_.get_stop_token().stop_requested();
  worker_.join();
  setBusy(false);
  if (result) {
    // A result that raced with Esc is dropped: the user asked for nothing.
    // setPlainText takes CR LF, like a lone CR or LF, as one line break, so
    // the recognised lines need no conversion.
    if (!cancelled) resultEdit_->setPlainText(FromUtf8(*result));
  } else if (!cancelled && !result.error().isEmpty()) {
    showWarning(result.error());
  }
  emit recognitionFinished();
}

void MainWindow::setBusy(bool busy) {
  pathEdit_->setEnabled(!busy);
  openButton_->setEnabled(!busy);
  startButton_->setEnabled(!busy);
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void MainWindow::showWarning(const QString& text) { QMessageBox::warning(this, windowTitle(), text); }

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && isRecognizing()) {
    cancelRecognition();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The worker notices within 100 ms; the destructor waits for it.
  cancelRecognition();
  QWidget::closeEvent(event);
}

}  // namespace ulvexocr
