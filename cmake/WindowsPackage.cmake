# The Windows zip, ulvexocr-windows-VERSION.zip in the build folder, packed by
# `cmake --build BUILD --target windows-zip` (scripts/build-windows.sh does):
# the programs, stripped, the README and the licences of what is linked in.
# Included after every program's folder, so that each one built is packed.
include_guard(GLOBAL)

set(ulvexocr_zip_programs)
set(ulvexocr_zip_program_files)
foreach(program IN ITEMS ulvexocr ulvexocr-demo)
  if(TARGET ${program})
    list(APPEND ulvexocr_zip_programs ${program})
    list(APPEND ulvexocr_zip_program_files $<TARGET_FILE:${program}>)
  endif()
endforeach()
# Lists travel to the script with "|" between items.
string(JOIN | ulvexocr_zip_program_files ${ulvexocr_zip_program_files})

# Statically linked into every program: GCC's runtime and libstdc++ (GPL with
# the runtime library exception), the MinGW-w64 runtime and winpthreads, and
# CLI11 in the command; Debian's copyright files carry their notices.
set(ULVEXOCR_WINDOWS_LICENCES
    /usr/share/doc/gcc-mingw-w64-base/copyright
    /usr/share/doc/mingw-w64-common/copyright
    /usr/share/doc/libcli11-dev/copyright)
string(JOIN | ulvexocr_zip_licences ${ULVEXOCR_WINDOWS_LICENCES})

set(ulvexocr_zip ${CMAKE_BINARY_DIR}/ulvexocr-windows-${PROJECT_VERSION}.zip)
add_custom_command(
  OUTPUT ${ulvexocr_zip}
  COMMAND ${CMAKE_COMMAND}
          -DZIP=${ulvexocr_zip}
          "-DPROGRAMS=${ulvexocr_zip_program_files}"
          -DSTRIP=${CMAKE_STRIP}
          -DREADME=${PROJECT_SOURCE_DIR}/README.md
          "-DLICENCES=${ulvexocr_zip_licences}"
          -P ${PROJECT_SOURCE_DIR}/cmake/pack_windows_zip.cmake
  DEPENDS ${ulvexocr_zip_programs} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/pack_windows_zip.cmake
  COMMENT "Packing ulvexocr-windows-${PROJECT_VERSION}.zip"
  VERBATIM)
add_custom_target(windows-zip DEPENDS ${ulvexocr_zip})
