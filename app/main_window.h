#pragma once

#include <QString>
#include <QWidget>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "recognition/request.h"
#include "settings/settings.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ulvexocr {

// The demo's one window: a path box, "打开图片" and "开始识别", the result box
// and the red hint. Recognitions run on a worker thread so that the window
// keeps painting; while one runs the commands are disabled and Esc cancels it.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Asks the user for an image file; nullopt when the user cancels.
  using FileChooser = std::function<std::optional<QString>(QWidget* parent)>;
  // Sends an image for recognition; called on the worker thread.
  using Recognizer = std::function<std::expected<std::string, RecognitionError>(
      ByteView image, const Settings& settings, const RequestOptions& options)>;

  explicit MainWindow(QWidget* parent = nullptr);
  // Cancels a running recognition and waits for its worker.
  ~MainWindow() override;

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Replaces the open-file dialog, e.g. in tests.
  void setFileChooser(FileChooser chooser);
  // Replaces RecognizeImage, e.g. in tests.
  void setRecognizer(Recognizer recognizer);

  bool isRecognizing() const { return worker_.joinable(); }

 public slots:
  // "打开图片": puts the chosen file's path into 编辑框1; a cancel changes nothing.
  void OnOpenPicture();
  // "开始识别": empties 编辑框2 and, on the worker, reads the file named in
  // 编辑框1 and recognises it. An empty path or a bad setting is reported at
  // once, a file that can't be read once the worker is done; neither sends
  // anything.
  void OnStartRecognition();
  // Abandons a running recognition; its result is dropped without a message.
  void cancelRecognition();

 signals:
  // Emitted on the GUI thread once a recognition has ended, however it ended,
  // after its result is shown (and after its warning, if any, is closed).
  void recognitionFinished();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // `result` is the recognised lines or the warning to show, empty when
  // there is nothing to tell (a cancel).
  void finishRecognition(std::expected<std::string, QString> result);
  void setBusy(bool busy);
  void showWarning(const QString& text);

  QLineEdit* pathEdit_;
  QPushButton* openButton_;
  QPushButton* startButton_;
  QPlainTextEdit* resultEdit_;
  QLabel* hintLabel_;
  FileChooser chooseFile_;
  Recognizer recognize_;
  // Joinable exactly while a recognition runs.
  std::jthread worker_;
};

}  // namespace ulvexocr
