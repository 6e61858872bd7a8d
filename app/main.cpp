#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/translations.h"
#include "client/local_service.h"
#include "ui/commands.h"

namespace {

// The debug print that tests of the real program read.
void PrintOutcomes(ulvexocr::MainWindow& window) {
  QObject::connect(&window, &ulvexocr::MainWindow::captureReady, [] {
    std::printf("ulvexocr-demo: capture ready\n");
    std::fflush(stdout);
  });
  QObject::connect(&window, &ulvexocr::MainWindow::warningShown, [](const QString& text) {
    std::printf("ulvexocr-demo: warning: %s\n", text.toUtf8().constData());
    std::fflush(stdout);
  });
  QObject::connect(&window, &ulvexocr::MainWindow::recognitionFinished, [&window] {
    // The hint first: a reader that has seen the end of the result has it.
    std::printf("ulvexocr-demo: hint: %s\nulvexocr-demo: result:\n%s\nulvexocr-demo: end of result\n",
                window.hintText().toUtf8().constData(), window.resultText().toUtf8().constData());
    std::fflush(stdout);
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::expected<ulvexocr::ui::StartOptions, std::string> options =
      ulvexocr::ui::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "ulvexocr-demo: %s\n", options.error().c_str());
    return 2;
  }
  // Qt sees only the program name: its own options are not the program's.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  if (const std::optional<QString> missing = ulvexocr::InstallChineseQtTranslations(application)) {
    std::fprintf(stderr, "ulvexocr-demo: %s is missing, so the standard dialogs stay in English\n",
                 missing->toLocal8Bit().constData());
  }
  // Outlives the window, whose worker may be using it; stops the local
  // service, if the window needed one, when the window is gone.
  ulvexocr::LocalServiceClient local_service;
  ulvexocr::MainWindow window;
  window.setRecognizer([&local_service](ulvexocr::ByteView image, const ulvexocr::Settings& settings,
                                        const ulvexocr::RequestOptions& request_options) {
    return local_service.RecognizeImage(image, settings, request_options);
  });
  if (!qEnvironmentVariableIsEmpty(ulvexocr::ui::kPrintResultsSetting)) PrintOutcomes(window);
  if (options->capture) {
    // The window shows itself once the capture is over.
    QTimer::singleShot(0, &window, &ulvexocr::MainWindow::OnCaptureScreen);
  } else {
    window.show();
  }
  application.exec();
  return 0;
}
