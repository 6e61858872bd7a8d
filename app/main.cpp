#include <QApplication>

#include "app/main_window.h"
#include "recognition/local_service.h"

int main(int argc, char* argv[]) {
  // The program takes no arguments: Qt sees only the program name.
  (void)argc;
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  // Outlives the window, whose worker may be using it; stops the local
  // service, if the window needed one, when the window is gone.
  ulvexocr::LocalServiceClient local_service;
  ulvexocr::MainWindow window;
  window.setRecognizer([&local_service](ulvexocr::ByteView image, const ulvexocr::Settings& settings,
                                        const ulvexocr::RequestOptions& options) {
    return local_service.Recognize(image, settings, options);
  });
  window.show();
  application.exec();
  return 0;
}
