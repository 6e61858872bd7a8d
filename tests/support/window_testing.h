#pragma once

// Helpers shared by the window's Qt tests.

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <string>

#include "tests/support/test_server.h"

namespace ulvexocr::testing {

// Closes each message box that opens while it lives, keeping what it said.
class WarningCatcher : public QObject {
 public:
  WarningCatcher() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->text();
        icons << box->icon();
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start(10);
  }
  QStringList texts;
  QList<QMessageBox::Icon> icons;

 private:
  QTimer timer_;
};

// A handler that answers every request with `status` and `body`, after `delay`.
inline TestServer::Handler Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
  return [=](const TestServer::Request&) {
    TestServer::Reply reply;
    reply.status = status;
    reply.body = body;
    reply.delay = delay;
    return reply;
  };
}

}  // namespace ulvexocr::testing
