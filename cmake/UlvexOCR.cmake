# Project-wide target defaults, applied per target instead of globally.
include_guard(GLOBAL)

add_library(ulvexocr_defaults INTERFACE)
target_compile_options(ulvexocr_defaults INTERFACE -Wall -Wextra -Wpedantic)
if(MINGW)
  # MinGW-w64's GCC 12 warns falsely inside std::string's operator+ at -O2
  # (GCC bug 105329).
  target_compile_options(ulvexocr_defaults INTERFACE -Wno-restrict)
endif()
if(ULVEXOCR_SANITIZE)
  target_compile_options(ulvexocr_defaults INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ulvexocr_defaults INTERFACE -fsanitize=address,undefined)
endif()

# The same for code that runs under an address-space limit (RLIMIT_AS): the
# PDF renderer. AddressSanitizer reserves terabytes for its shadow memory
# and cannot start there; UndefinedBehaviorSanitizer can.
add_library(ulvexocr_defaults_limited_memory INTERFACE)
target_compile_options(ulvexocr_defaults_limited_memory INTERFACE -Wall -Wextra -Wpedantic)
if(ULVEXOCR_SANITIZE)
  target_compile_options(ulvexocr_defaults_limited_memory INTERFACE
    -fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(ulvexocr_defaults_limited_memory INTERFACE -fsanitize=undefined)
endif()

# ulvexocr_add_library(name [LIMITED_MEMORY] SOURCES ... [LIBS ...])
function(ulvexocr_add_library name)
  cmake_parse_arguments(ARG "LIMITED_MEMORY" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_LIMITED_MEMORY)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ulvexocr_defaults_limited_memory)
  else()
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ulvexocr_defaults)
  endif()
endfunction()

# ulvexocr_add_executable(name [LIMITED_MEMORY] SOURCES ... [LIBS ...])
function(ulvexocr_add_executable name)
  cmake_parse_arguments(ARG "LIMITED_MEMORY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LIMITED_MEMORY)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ulvexocr_defaults_limited_memory)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ulvexocr_defaults)
  endif()
endfunction()

# ulvexocr_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [LAUNCHER ...])
# A GoogleTest or Qt Test program registered with CTest as one test; with
# LAUNCHER, run as LAUNCHER [emulator] PROGRAM.
function(ulvexocr_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;LAUNCHER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ulvexocr_defaults)
  target_compile_definitions(${name} PRIVATE
    ULVEXOCR_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ULVEXOCR_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(ARG_LAUNCHER)
    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# ulvexocr_host_headers(TARGET SUBDIR)
# For the Windows build: a header-only library of the build machine
# (/usr/include/SUBDIR, such as CLI11's or nlohmann-json's) as the imported
# target TARGET. Only that folder reaches the include path, through a link:
# /usr/include itself holds the build machine's C library.
function(ulvexocr_host_headers target subdir)
  if(TARGET ${target})
    return()
  endif()
  if(NOT EXISTS /usr/include/${subdir})
    message(FATAL_ERROR "/usr/include/${subdir} is missing: scripts/build-windows.sh installs it")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/host-headers/${subdir})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK /usr/include/${subdir} ${dir}/${subdir} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
