// main() for GoogleTest programs that render text with Qt: fonts need a
// QGuiApplication, and the tests run with the offscreen platform. Their
// clients talk to loopback services, never through a proxy.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tests/support/proxy_variables.h"

int main(int argc, char** argv) {
  ulvexocr::testing::ClearProxyVariables();
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
