# Checks of the resource files that no compiler here would otherwise look at.
# Included from tests/CMakeLists.txt, where testing is enabled.

find_program(ULVEXOCR_WINDRES x86_64-w64-mingw32-windres REQUIRED)
find_program(ULVEXOCR_DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)

# The resource script must compile for Windows. The host's preprocessor stands
# in for the MinGW compiler, which Debian's binutils package does not bring.
add_test(NAME windows_resources
  COMMAND ${ULVEXOCR_WINDRES} --preprocessor=${CMAKE_CXX_COMPILER} --preprocessor-arg=-E
          --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
          -I ${CMAKE_CURRENT_LIST_DIR} -i ${CMAKE_CURRENT_LIST_DIR}/ulvexocr.rc
          -O coff -o ${CMAKE_CURRENT_BINARY_DIR}/ulvexocr.res)

# desktop-file-validate exits 0 on hints and warnings, so any output fails.
add_test(NAME desktop_entry COMMAND ${ULVEXOCR_DESKTOP_FILE_VALIDATE} ${CMAKE_CURRENT_LIST_DIR}/ulvexocr-demo.desktop)
set_tests_properties(desktop_entry PROPERTIES FAIL_REGULAR_EXPRESSION ".")

# The icon: a 256 x 256 RGBA PNG, and an .ico whose one entry is that PNG.
add_test(NAME application_icon
  COMMAND ${CMAKE_COMMAND} -DPNG=${CMAKE_CURRENT_LIST_DIR}/ulvexocr.png -DICON=${CMAKE_CURRENT_LIST_DIR}/ulvexocr.ico
          -P ${CMAKE_CURRENT_LIST_DIR}/check_icon.cmake)
