/*
 * Builds the fixed-layout window and routes images from the open dialog, the path box, paste, drag
 * and drop and screen capture into one recognition path. Every route ends in OnStartRecognition
 * reading pathEdit_; images that are not yet files are first saved as PNG in scratch_ by
 * recognizeImage. OnStartRecognition asks ui::DecideStart, then runs ui::RunRecognition on
 * worker_, which posts its result back to the GUI thread, where finishRecognition joins the thread
 * and shows the outcome. A capture creates a ScreenCapture, hides the window and starts after a
 * delay, and endCapture shows the window again and schedules the capture's deletion. Paste and
 * drop offers are judged by ui::DecideOffer and carried out by carryOut, takeDrag and drop.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <utility>

#include "app/capture_overlay.h"
#include "ui/capture.h"
#include "ui/layout.h"
#include "ui/messages.h"

// The icon lives in a static library; nothing else would pull it into the link.
static void InitIconResource() { Q_INIT_RESOURCE(ulvexocr); }

namespace ulvexocr {
namespace {

// Converts the toolkit-free layout rectangles; being constexpr, the rectangle constants below are
// fixed at compile time.
constexpr QRect ToQRect(const ui::ControlRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }
constexpr QPoint kWindowPosition{ui::kWindowX, ui::kWindowY};
constexpr QSize kClientSize{ui::kClientWidth, ui::kClientHeight};
constexpr QRect kPathEditRect = ToQRect(ui::kPathEditRect);
constexpr QRect kOpenButtonRect = ToQRect(ui::kOpenButtonRect);
constexpr QRect kStartButtonRect = ToQRect(ui::kStartButtonRect);
constexpr QRect kResultEditRect = ToQRect(ui::kResultEditRect);
constexpr QRect kHintLabelRect = ToQRect(ui::kHintLabelRect);
using ui::kHintPixelSize;
// Time for the desktop to take the hidden window off the screen before it is frozen.
constexpr int kHideDelay = 300;

// The hint's face where it is installed, else CJK faces that Debian ships.
QStringList HintFontFamilies() {
  // Names are matched against the installed families without regard to case.
  const QStringList installed = QFontDatabase::families();
  QStringList families;
  for (const QString& name : {QStringLiteral("文星准圆"), QStringLiteral("Noto Sans CJK SC"),
                              QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("WenQuanYi Micro Hei")}) {
    // Kept in the listed order, so the first installed face is preferred and the rest are
    // fallbacks; an empty list leaves the label's default font family.
    if (installed.contains(name, Qt::CaseInsensitive)) families << name;
  }
  return families;
}

// Black text on white, whatever the desktop's colour scheme; disabled (while
// a recognition runs), grey on the window's own background, as an edit box
// that takes no input looks.
void SetBlackOnWhite(QWidget* edit) {
  QPalette palette = edit->palette();
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Text, Qt::black);
  }
  // Disabled boxes take the window's background colour, so they read as inactive.
  palette.setColor(QPalette::Disabled, QPalette::Base, palette.color(QPalette::Active, QPalette::Window));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(128, 128, 128));
  edit->setPalette(palette);
}

std::optional<QString> ShowOpenFileDialog(QWidget* parent) {
  QString path = QFileDialog::getOpenFileName(parent);
  // An empty name means the dialog was cancelled.
  if (path.isEmpty()) return std::nullopt;
  return path;
}

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What `mime` offers, in the toolkit-free terms of ui::DecideOffer.
ui::Offer ReadOffer(const QMimeData* mime) {
  ui::Offer offer;
  // A null mime gives a default-constructed offer.
  if (mime == nullptr) return offer;
  if (mime->hasUrls()) {
    // Only file URLs get a local path; other URLs carry an empty path beside their display form.
    for (const QUrl& url : mime->urls()) {
      // toDisplayString leaves out any password in the URL.
      offer.urls.push_back({url.toDisplayString().toStdString(),
                            url.isLocalFile() ? url.toLocalFile().toStdString() : std::string()});
    }
  }
  offer.has_image = mime->hasImage();
  offer.has_text = mime->hasText();
  return offer;
}

}  // namespace

// Every child widget is parented to the window, so Qt's widget tree deletes them with it; the
// default recognizer calls RecognizeImage directly.
MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      pathEdit_(new QLineEdit(this)),
      openButton_(new QPushButton(QString::fromUtf8(ui::kOpenCaption), this)),
      startButton_(new QPushButton(QString::fromUtf8(ui::kStartCaption), this)),
      resultEdit_(new QPlainTextEdit(this)),
      hintLabel_(new QLabel(QString::fromUtf8(ui::kHintText), this)),
      chooseFile_(ShowOpenFileDialog),
      recognize_([](ByteView image, const Settings& settings, const RequestOptions& options) {
        return RecognizeImage(image, settings, options);
      }),
      grabScreens_(GrabScreens),
      usePortal_(NeedsScreenshotPortal()) {
  // Must run before the icon resource is loaded just below.
  InitIconResource();
  setWindowTitle(QString::fromUtf8(ui::kWindowTitle));
  setWindowIcon(QIcon(QStringLiteral(":/icons/ulvexocr.png")));
  // The window cannot be resized, which keeps the fixed child geometries valid.
  setFixedSize(kClientSize);
  move(kWindowPosition);
  setAcceptDrops(true);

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

  // The edit boxes paste and take dropped text themselves; files and images
  // are the window's, wherever they arrive. The result box's drops reach
  // its viewport.
  for (QObject* watched : {static_cast<QObject*>(pathEdit_), static_cast<QObject*>(resultEdit_),
                           static_cast<QObject*>(resultEdit_->viewport())}) {
    // The result box's viewport is watched as well, since drops over the box reach the viewport
    // rather than the box.
    watched->installEventFilter(this);
  }

  connect(openButton_, &QPushButton::clicked, this, &MainWindow::OnOpenPicture);
  connect(startButton_, &QPushButton::clicked, this, &MainWindow::OnStartRecognition);
  // The shortcut works while this window is active; it does nothing while the window is hidden.
  auto* captureShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_A), this);
  connect(captureShortcut, &QShortcut::activated, this, &MainWindow::OnCaptureScreen);
}

MainWindow::~MainWindow() {
  // A worker still running is stopped and joined, and the wait cursor from setBusy(true) is
  // restored, because finishRecognition will not run for it.
  if (isRecognizing()) {
    worker_.request_stop();
    worker_.join();
    QApplication::restoreOverrideCursor();
  }
  // Non-null only for a capture still under way, since endCapture clears the pointer.
  delete capture_;
}

void MainWindow::setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }

void MainWindow::setRecognizer(Recognizer recognizer) { recognize_ = std::move(recognizer); }

void MainWindow::setScreenGrabber(ScreenGrabber grabber) {
  grabScreens_ = std::move(grabber);
  // An injected grabber turns off the portal so that the grabber is the one used.
  usePortal_ = false;
}

QString MainWindow::scratchFolder() const { return QFile::decodeName(scratch_.path().string().c_str()); }

QString MainWindow::resultText() const { return resultEdit_->toPlainText(); }

QString MainWindow::hintText() const { return hintLabel_->text(); }

void MainWindow::OnOpenPicture() {
  if (const std::optional<QString> path = chooseFile_(this)) pathEdit_->setText(*path);
}

void MainWindow::OnStartRecognition() {
  const QString path = pathEdit_->text();
  // DecideStart receives the path and whether a worker is already running.
  ui::StartDecision decision = ui::DecideStart(path.toStdString(), isRecognizing());
  if (decision.action == ui::StartDecision::Action::kIgnore) return;
  // The result box and hint are reset for refusals as well as starts; only an ignored start leaves
  // them as they were.
  resultEdit_->clear();
  hintLabel_->setText(QString::fromUtf8(ui::kHintText));
  // copyResult_ is true only for a start made inside the capture handler, and exchange clears
  // fromCapture_ so that no later start copies.
  copyResult_ = std::exchange(fromCapture_, false);
  if (decision.action == ui::StartDecision::Action::kRefuse) {
    showWarning(decision.warning);
    return;
  }

  // Commands are disabled and the wait cursor set before the thread exists, so no second start can
  // slip in.
  setBusy(true);
  try {
    // The lambda holds its own copies of the path, the settings and the recognizer, so a later
    // setRecognizer does not reach a running worker.
    worker_ = std::jthread([this, path, settings = std::move(decision.settings),
                            recognize = recognize_](std::stop_token stop) {
      // The path goes in twice: as UTF-8 text and in the file system's encoding from
      // QFile::encodeName.
      std::expected<std::string, std::string> result = ui::RunRecognition(
          path.toStdString(), QFile::encodeName(path).toStdString(), settings, recognize, std::move(stop));
      // Back to the GUI thread; the destructor joins this thread before the
      // window stops existing, so `this` is still valid here.
      QMetaObject::invokeMethod(
          this, [this, result = std::move(result)]() mutable { finishRecognition(std::move(result)); },
          Qt::QueuedConnection);
    });
  } catch (const std::exception& error) {  // no thread to be had
    // The std::jthread constructor throws when no thread can be created; the busy state is undone
    // so the window stays usable.
    setBusy(false);
    showWarning(ui::DescribeNoWorker(QString::fromLocal8Bit(error.what()).toStdString()));
  }
}

void MainWindow::OnCaptureScreen() {
  // A capture never starts while a recognition or another capture is under way.
  if (isRecognizing() || isCapturing()) return;
  // Created at once, so that a second Ctrl+Alt+A meanwhile does nothing.
  capture_ = new ScreenCapture(grabScreens_, usePortal_, this);
  connect(capture_, &ScreenCapture::overlaysShown, this, &MainWindow::captureReady);
  connect(capture_, &ScreenCapture::captured, this, [this](const QImage& image) {
    // The window is back before recognition starts, so its warnings and result have a visible
    // window.
    endCapture();
    // Taken by the recognition that starts now, if one does.
    fromCapture_ = true;
    recognizeImage(image, "capture");
    // Reset again because recognizeImage can return without starting a recognition (null image or
    // failed save), which would otherwise leave the flag for a later start.
    fromCapture_ = false;
  });
  connect(capture_, &ScreenCapture::cancelled, this, &MainWindow::endCapture);
  connect(capture_, &ScreenCapture::failed, this, [this](const QString& warning) {
    endCapture();
    showWarning(warning);
  });
  // A window that was never shown (started with --capture) has nothing to fade out, so the capture
  // begins at once.
  if (!isVisible()) {
    startCapture();
    return;
  }
  hide();
  // The screen is frozen once the window is off it; compositors fade windows out.
  QTimer::singleShot(kHideDelay, this, &MainWindow::startCapture);
}

void MainWindow::startCapture() {
  // The delayed call does nothing if capture_ is null by the time it arrives.
  if (capture_ != nullptr) capture_->start();
}

void MainWindow::endCapture() {
  // Shown first: with --capture the window was never up, and the program
  // must not look as if its last window closed.
  show();
  raise();
  activateWindow();
  // deleteLater because this runs inside the capture's own signal, and deleting the sender during
  // its emission is not allowed in Qt; clearing the pointer makes isCapturing false again.
  if (capture_ != nullptr) capture_->deleteLater();
  capture_ = nullptr;
}

void MainWindow::cancelRecognition() {
  // Only requests a stop through the worker's stop token; the worker still posts a result, and
  // finishRecognition handles it as a cancel.
  if (isRecognizing()) worker_.request_stop();
}

void MainWindow::finishRecognition(std::expected<std::string, std::string> result) {
  // A stop counts as a cancel whether it came from Esc or from closing the window.
  const bool cancelled = worker_.get_stop_token().stop_requested();
  // Joining here makes isRecognizing false before the result is shown; the thread has already
  // posted its result, so the wait is short.
  worker_.join();
  setBusy(false);
  if (result) {
    // A result that raced with Esc is dropped: the user asked for nothing.
    // setPlainText takes CR LF, like a lone CR or LF, as one line break, so
    // the recognised lines need no conversion.
    if (!cancelled) resultEdit_->setPlainText(FromUtf8(*result));
    // Only a recognition started by a capture, and not cancelled, reaches the clipboard and
    // changes the hint.
    if (copyResult_ && !cancelled) {
      if (ui::HasTextToCopy(*result)) {
        // Lines end in LF on this system's clipboard.
        QApplication::clipboard()->setText(
            FromUtf8(*result).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        hintLabel_->setText(QString::fromUtf8(ui::kCopiedToClipboard));
      } else {
        hintLabel_->setText(QString::fromUtf8(ui::kNothingToCopy));
      }
    }
  } else if (!cancelled && !result.error().empty()) {
    showWarning(result.error());
  }
  // QMessageBox::warning is modal, so this signal follows any warning's closing.
  emit recognitionFinished();
}

void MainWindow::setBusy(bool busy) {
  pathEdit_->setEnabled(!busy);
  openButton_->setEnabled(!busy);
  startButton_->setEnabled(!busy);
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    // Override cursors stack, so each setBusy(true) must be matched by exactly one setBusy(false).
    QApplication::restoreOverrideCursor();
  }
}

void MainWindow::showWarning(const QString& text) {
  // Emitted before the box, since the modal box blocks until it is closed.
  emit warningShown(text);
  QMessageBox::warning(this, windowTitle(), text);
}

void MainWindow::recognizeFile(const QString& path) {
  // OnStartRecognition reads the path from the box, and the user sees which file is recognised.
  pathEdit_->setText(path);
  OnStartRecognition();
}

void MainWindow::recognizeImage(const QImage& image, const char* stem) {
  // A null image, such as clipboard or drop data that could not be decoded, never reaches the
  // scratch folder.
  if (image.isNull()) {
    showWarning(ui::DescribeUnreadableImageData());
    return;
  }
  // The scratch folder picks a new file name built from `stem` and the extension.
  const std::expected<std::filesystem::path, std::string> file = scratch_.NextFile(stem, "png");
  if (!file) {
    showWarning(ui::DescribeUnsavedImage(file.error()));
    return;
  }
  const QString path = QFile::decodeName(file->string().c_str());
  // PNG: lossless, so the service sees exactly the pixels.
  if (!image.save(path, "PNG")) {
    showWarning(ui::DescribeUnsavedImage(path.toStdString()));
    return;
  }
  recognizeFile(path);
}

void MainWindow::carryOut(const ui::OfferDecision& decision, const QMimeData* mime) {
  using Action = ui::OfferDecision::Action;
  switch (decision.action) {
    case Action::kRecognizeFile:
      recognizeFile(QString::fromStdString(decision.path));
      break;
    case Action::kRecognizeImage:
      // A non-image QVariant converts to a null QImage, which recognizeImage reports.
      recognizeImage(qvariant_cast<QImage>(mime->imageData()), "pasted");
      break;
    case Action::kRefuse:
      showWarning(decision.warning);
      break;
    case Action::kIgnore:
    case Action::kLeaveToEditor:
      break;
  }
}

bool MainWindow::paste(bool inEditor) {
  const QMimeData* mime = QApplication::clipboard()->mimeData();
  const ui::OfferDecision decision =
      ui::DecideOffer(ReadOffer(mime), ui::OfferSource::kPaste, isRecognizing());
  // In an editor, text is left to the editor by returning false; from the window itself, carryOut
  // does nothing for kLeaveToEditor and the key still counts as handled.
  if (decision.action == ui::OfferDecision::Action::kLeaveToEditor && inEditor) return false;
  carryOut(decision, mime);
  return true;
}

bool MainWindow::takeDrag(QDropEvent* event, bool inEditor) {
  const ui::OfferDecision decision =
      ui::DecideOffer(ReadOffer(event->mimeData()), ui::OfferSource::kDrop, isRecognizing());
  switch (decision.action) {
    case ui::OfferDecision::Action::kRecognizeFile:
    case ui::OfferDecision::Action::kRecognizeImage:
      // Accepting the drag enter or move tells the source that a drop here would be taken.
      event->acceptProposedAction();
      return true;
    case ui::OfferDecision::Action::kLeaveToEditor:
      if (inEditor) return false;
      break;
    default:
      break;
  }
  // Anything refused is ignored but still filtered (true), so the edit box does not take the drag
  // either.
  event->ignore();
  return true;
}

bool MainWindow::drop(QDropEvent* event, bool inEditor) {
  const QMimeData* mime = event->mimeData();
  const ui::OfferDecision decision =
      ui::DecideOffer(ReadOffer(mime), ui::OfferSource::kDrop, isRecognizing());
  // Same rule as takeDrag, so what a drag promised over a box matches what its drop does.
  if (decision.action == ui::OfferDecision::Action::kLeaveToEditor && inEditor) return false;
  if (decision.action != ui::OfferDecision::Action::kRecognizeFile &&
      decision.action != ui::OfferDecision::Action::kRecognizeImage) {
    event->ignore();
    return true;
  }
  event->acceptProposedAction();
  // After the drop has finished: a warning's message loop inside the drop
  // would hold the source application's drag.
  const ui::OfferDecision later = decision;
  QImage image = decision.action == ui::OfferDecision::Action::kRecognizeImage
                     ? qvariant_cast<QImage>(mime->imageData())
                     : QImage();
  QTimer::singleShot(0, this, [this, later, image = std::move(image)] {
    if (later.action == ui::OfferDecision::Action::kRecognizeFile) {
      recognizeFile(QString::fromStdString(later.path));
    } else {
      recognizeImage(image, "dropped");
    }
  });
  return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      // A true return swallows the key; false lets the edit box paste as usual.
      if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) return paste(true);
      break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
      return takeDrag(static_cast<QDropEvent*>(event), true);
    case QEvent::Drop:
      return drop(static_cast<QDropEvent*>(event), true);
    default:
      break;
  }
  // Events other than paste keys and drags go to the watched object unchanged.
  return QWidget::eventFilter(watched, event);
}

// The window is no editor, so takeDrag always handles the event and its result is unused.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) { takeDrag(event, false); }

void MainWindow::dragMoveEvent(QDragMoveEvent* event) { takeDrag(event, false); }

void MainWindow::dropEvent(QDropEvent* event) { drop(event, false); }

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Esc is taken only while a recognition runs; otherwise it gets the base handling.
  if (event->key() == Qt::Key_Escape && isRecognizing()) {
    cancelRecognition();
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::Paste)) {
    // Ctrl+V with no filtered edit box focused goes straight to the window's paste handling.
    paste(false);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The worker notices within 100 ms; the destructor waits for it.
  cancelRecognition();
  // The base handler accepts the close, so the window hides even while the worker is still
  // finishing.
  QWidget::closeEvent(event);
}

}  // namespace ulvexocr
