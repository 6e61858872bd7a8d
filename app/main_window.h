#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/screen_capture.h"
#include "client/request.h"
#include "settings/settings.h"
#include "ui/commands.h"
#include "ui/scratch_folder.h"

class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QPushButton;

namespace ulvexocr {

// The demo's one window: a path box, "打开图片" and "开始识别", the result box
// and the red hint. Recognitions run on a worker thread so that the window
// keeps painting; while one runs the commands are disabled and Esc cancels it.
// Images also come in by paste (Ctrl+V), by drag and drop and by screen
// capture (Ctrl+Alt+A); those that are no file yet are saved as PNG in a
// private temporary folder that goes with the window.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Asks the user for an image file; nullopt when the user cancels.
  using FileChooser = std::function<std::optional<QString>(QWidget* parent)>;
  // Sends an image for recognition; called on the worker thread.
  using Recognizer = ui::Recognizer;

  explicit MainWindow(QWidget* parent = nullptr);
  // Cancels a running recognition and waits for its worker.
  ~MainWindow() override;

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Replaces the open-file dialog, e.g. in tests.
  void setFileChooser(FileChooser chooser);
  // Replaces RecognizeImage, e.g. in tests.
  void setRecognizer(Recognizer recognizer);
  // Replaces the freezing of the screens (and with it the Wayland portal), e.g. in tests.
  void setScreenGrabber(ScreenGrabber grabber);

  bool isRecognizing() const { return worker_.joinable(); }
  bool isCapturing() const { return capture_ != nullptr; }
  // The capture under way, if any.
  ScreenCapture* capture() const { return capture_; }
  // The folder that pasted, dropped and captured images are saved in; empty
  // until the first.
  QString scratchFolder() const;
  // What 编辑框2 shows.
  QString resultText() const;
  // What the red hint (透明标签1) says.
  QString hintText() const;

 public slots:
  // "打开图片": puts the chosen file's path into 编辑框1; a cancel changes nothing.
  void OnOpenPicture();
  // "开始识别": empties 编辑框2 and, on the worker, reads the file named in
  // 编辑框1 and recognises it. An empty path or a bad setting is reported at
  // once, a file that can't be read once the worker is done; neither sends
  // anything.
  void OnStartRecognition();
  // "截图识别" (Ctrl+Alt+A, or --capture): hides the window, lets the user
  // select a region of the screen, recognises it and shows the window again,
  // the recognised text also on the clipboard and "已复制到剪贴板" in the
  // hint's place until the next recognition; a cancel brings the window back
  // unchanged.
  void OnCaptureScreen();
  // Abandons a running recognition; its result is dropped without a message.
  void cancelRecognition();

 signals:
  // Emitted on the GUI thread once a recognition has ended, however it ended,
  // after its result is shown (and after its warning, if any, is closed).
  void recognitionFinished();
  // Emitted as a warning is about to be shown.
  void warningShown(const QString& text);
  // Emitted when a capture's overlays are up and take the mouse.
  void captureReady();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // `result` is the recognised lines or the warning to show, empty when
  // there is nothing to tell (a cancel).
  void finishRecognition(std::expected<std::string, std::string> result);
  void setBusy(bool busy);
  void showWarning(const QString& text);
  void showWarning(const std::string& text) { showWarning(QString::fromStdString(text)); }

  // Ctrl+V; false when the focused edit box is to paste as usual.
  bool paste(bool inEditor);
  // A drag entering or moving over `editor` (null: the window itself); false
  // when the edit box is to take it as usual.
  bool takeDrag(QDropEvent* event, bool inEditor);
  bool drop(QDropEvent* event, bool inEditor);
  // Carries out a paste's or a drop's decision with the image data of `mime`.
  void carryOut(const ui::OfferDecision& decision, const QMimeData* mime);
  void recognizeFile(const QString& path);
  // Saves `image` as PNG in the scratch folder and recognises that file.
  void recognizeImage(const QImage& image, const char* stem);
  void startCapture();
  void endCapture();

  QLineEdit* pathEdit_;
  QPushButton* openButton_;
  QPushButton* startButton_;
  QPlainTextEdit* resultEdit_;
  QLabel* hintLabel_;
  FileChooser chooseFile_;
  Recognizer recognize_;
  ScreenGrabber grabScreens_;
  bool usePortal_;
  ScreenCapture* capture_ = nullptr;
  // Set while a capture starts its recognition, taken by the recognition it
  // starts: whose text goes to the clipboard.
  bool fromCapture_ = false;
  bool copyResult_ = false;
  ui::ScratchFolder scratch_;
  // Joinable exactly while a recognition runs.
  std::jthread worker_;
};

}  // namespace ulvexocr
