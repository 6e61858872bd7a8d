#include <QApplication>

#include "app/main_window.h"

int main(int argc, char* argv[]) {
  // The program takes no arguments: Qt sees only the program name.
  (void)argc;
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  ulvexocr::MainWindow window;
  window.show();
  application.exec();
  return 0;
}
