/*
 * Loads Qt's qtbase_zh_CN catalogue from Qt's translations folder into a translator that the
 * application owns, then installs it. On failure it returns the .qm path it expected, for the
 * caller to report; nullopt means success.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace ulvexocr {

std::optional<QString> InstallChineseQtTranslations(QCoreApplication& application) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(&application);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
    // Deleted at once; otherwise it would live on, uninstalled, as the application's child.
    delete translator;
    return QDir(folder).filePath(QStringLiteral("qtbase_zh_CN.qm"));
  }
  application.installTranslator(translator);
  return std::nullopt;
}

}  // namespace ulvexocr
