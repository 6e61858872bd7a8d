#pragma once

#include <QString>
#include <QWidget>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "recognition/request.h"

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

  explicit MainWindow(QWidget* parent = nullptr);
  // Cancels a running recognition and waits for its worker.
  ~MainWindow() override;

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Replaces the open-file dialog, e.g. in tests.
  void setFileChooser(FileChooser chooser);

  bool isRecognizing() const { return worker_.joinable(); }

 public slots:
  // "打开图片": puts the chosen file's path into 编辑框1; a cancel changes nothing.
  void OnOpenPicture();
  // "开始识别": empties 编辑框2, reads the file named in 编辑框1 and starts the
  // recognition. A path that is empty or can't be read, or a bad setting, is
  // reported in a message box and nothing is sent.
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
  void finishRecognition(std::expected<std::string, RecognitionError> result);
  void setBusy(bool busy);
  void showWarning(const QString& text);

  QLineEdit* pathEdit_;
  QPushButton* openButton_;
  QPushButton* startButton_;
  QPlainTextEdit* resultEdit_;
  QLabel* hintLabel_;
  FileChooser chooseFile_;
  // The service of the running recognition, named in its failure message.
  QString serviceUrl_;
  // Joinable exactly while a recognition runs.
  std::jthread worker_;
};

}  // namespace ulvexocr
