#pragma once

#include <QString>
#include <optional>

class QCoreApplication;

namespace ulvexocr {

// Installs Qt's own Chinese translations (qtbase_zh_CN.qm from Qt's
// translations folder) in `application`, so that the standard dialogs and
// message boxes speak the window's language. Gives the file it looked for
// when it is missing (Debian's qt6-translations-l10n brings it); the
// dialogs then stay in English.
std::optional<QString> InstallChineseQtTranslations(QCoreApplication& application);

}  // namespace ulvexocr
