# The Debian package, built by `cpack -G DEB` in a build folder (see
# scripts/package.sh): whatever `cmake --install` installs, under /usr.
include_guard(GLOBAL)

set(ULVEXOCR_PACKAGE_MAINTAINER "UlvexOCR developers <ulvexocr@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME ulvexocr)
set(CPACK_PACKAGE_VENDOR UlvexOCR)
set(CPACK_PACKAGE_CONTACT "${ULVEXOCR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop OCR client with a local recognition service")
set(CPACK_PACKAGE_DESCRIPTION
    "A small window (Chinese interface) and a command that send an image to a text recognition \
service and show the recognised lines, and the local recognition service that they start for \
themselves when no other service is configured: PP-OCRv4 models (PaddleOCR, Apache-2.0) on ONNX \
Runtime (MIT), both carried in the package, or Tesseract.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ulvexocr_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the programs link, from dpkg-shlibdeps; the rest they only
# open at run time, which no tool can see:
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    # the service's default languages (chi_sim+eng)
    "tesseract-ocr-chi-sim, tesseract-ocr-eng"
    # Qt's platform plugins (X11, Wayland), a CJK face for the Chinese
    # window and Qt's own Chinese texts for its dialogs
    "qt6-qpa-plugins, fonts-noto-cjk | fonts-wqy-zenhei | fonts-wqy-microhei, qt6-translations-l10n")
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${CPACK_DEBIAN_PACKAGE_DEPENDS})
# The accents of European languages, which the PP-OCR engine reads with
# Tesseract's Latin model; the English words spare English lines that work.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr-script-latn, wamerican | wbritish")

# The deployment behind nginx, as examples for an administrator to adapt
# and copy into place (docs/ says how); a component of its own so that the
# deployment test can install them alone.
include(GNUInstallDirs)
install(FILES
  ${PROJECT_SOURCE_DIR}/deploy/systemd/ulvexocr-service@.service
  ${PROJECT_SOURCE_DIR}/deploy/systemd/service.env.example
  ${PROJECT_SOURCE_DIR}/deploy/nginx/ulvexocr.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ulvexocr/examples
  COMPONENT examples)

include(CPack)
