# The tests of the Windows build, run under Wine through the cross-compiling
# emulator (cmake/mingw-w64.cmake). GoogleTest is built for Windows from the
# sources Debian's googletest package ships.
set(ULVEXOCR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for Windows")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${ULVEXOCR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
ulvexocr_host_headers(nlohmann_json::nlohmann_json nlohmann)

# base64_test is left out: its reference decoder is OpenSSL's, which Debian
# does not build for Windows; the percent and protocol tests still round-trip
# through the Base64 encoder.
ulvexocr_add_test(percent_test SOURCES percent_test.cpp LIBS ulvexocr_encoding GTest::gtest_main)
ulvexocr_add_test(utf8_test SOURCES utf8_test.cpp LIBS ulvexocr_encoding GTest::gtest_main)
ulvexocr_add_test(utf16_test SOURCES utf16_test.cpp LIBS ulvexocr_encoding GTest::gtest_main)
ulvexocr_add_test(describe_test SOURCES describe_test.cpp LIBS ulvexocr_encoding GTest::gtest_main)
ulvexocr_add_test(protocol_test SOURCES protocol_test.cpp LIBS ulvexocr_protocol GTest::gtest_main)
ulvexocr_add_test(reply_decoding_test SOURCES reply_decoding_test.cpp
  LIBS ulvexocr_reply nlohmann_json::nlohmann_json GTest::gtest_main)
ulvexocr_add_test(settings_test SOURCES settings_test.cpp LIBS ulvexocr_settings GTest::gtest_main)

# Reads the demo window of another process (its layout, 编辑框2, a warning)
# and fills the clipboard, for scripts/window_test_wine.sh, which drives the
# real program.
add_executable(window_probe win32/window_probe.cpp)
target_include_directories(window_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(window_probe PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
target_link_libraries(window_probe PRIVATE ulvexocr_defaults ole32 windowscodecs uuid version)
target_link_options(window_probe PRIVATE -municode)

ulvexocr_add_test(png_file_test SOURCES win32/png_file_test.cpp LIBS ulvexocr_app_win32 GTest::gtest_main)

# The request and its faults against the loopback servers, which the test
# peer of the Linux build serves: -DULVEXOCR_TEST_PEER=LINUX_BUILD/bin/test_peer
# (scripts/test.sh gives it). Without it they are built, not registered.
set(ULVEXOCR_TEST_PEER "" CACHE FILEPATH "The Linux build's test_peer, for the network tests")
ulvexocr_add_library(ulvexocr_test_support
  SOURCES support/test_peer_client.cpp support/test_peer.h support/test_server.h support/fault_server.h
          support/program.h support/proxy_variables.h
  LIBS ulvexocr_client ws2_32)
foreach(test IN ITEMS request_test fault_test)
  if(ULVEXOCR_TEST_PEER)
    ulvexocr_add_test(${test} SOURCES ${test}.cpp LIBS ulvexocr_test_support GTest::gtest_main
      LAUNCHER ${CMAKE_CURRENT_SOURCE_DIR}/with_test_peer.sh ${ULVEXOCR_TEST_PEER})
  else()
    ulvexocr_add_executable(${test} SOURCES ${test}.cpp LIBS ulvexocr_test_support GTest::gtest_main)
  endif()
endforeach()
if(NOT ULVEXOCR_TEST_PEER)
  message(STATUS "request_test and fault_test are not registered: ULVEXOCR_TEST_PEER is not set")
endif()

# Image files by UTF-16 name; their pipes are ulvexocr.exe's standard input
# in scripts/windows_test.sh.
ulvexocr_add_test(image_file_test SOURCES image_file_test.cpp LIBS ulvexocr_client GTest::gtest_main)
ulvexocr_add_test(batch_test SOURCES batch_test.cpp LIBS ulvexocr_cli GTest::gtest_main)
ulvexocr_add_test(command_arguments_test SOURCES win32/command_arguments_test.cpp LIBS GTest::gtest_main)
add_dependencies(command_arguments_test ulvexocr)
ulvexocr_add_test(ui_test SOURCES ui_test.cpp LIBS ulvexocr_ui GTest::gtest_main)
ulvexocr_add_test(engine_failure_test SOURCES engine_failure_test.cpp LIBS ulvexocr_local_engine GTest::gtest_main)

# The Windows Imaging Component's pages of the files the Linux build's probe
# writes, for scripts/windows_test.sh to compare with Leptonica's.
ulvexocr_add_executable(rgb_document_probe SOURCES rgb_document_probe.cpp LIBS ulvexocr_rgb_document)
ulvexocr_add_test(rgb_document_wic_test SOURCES win32/rgb_document_wic_test.cpp
  LIBS ulvexocr_rgb_document ole32 GTest::gtest_main)

# ONNX Runtime opened by our loader from the zip's layout, with Chinese
# messages for what is missing or damaged: the zip is unpacked first (the
# windows-zip target packs it; scripts/build-windows.sh builds it), and its
# listing checked.
set(ulvexocr_zip_layout ${CMAKE_BINARY_DIR}/zip-unpacked/ulvexocr-windows-${PROJECT_VERSION})
add_test(NAME windows_zip_contents
  COMMAND ${CMAKE_COMMAND} -DZIP=${CMAKE_BINARY_DIR}/ulvexocr-windows-${PROJECT_VERSION}.zip
          -DUNPACK_TO=${CMAKE_BINARY_DIR}/zip-unpacked -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_zip_contents.cmake)
set_tests_properties(windows_zip_contents PROPERTIES FIXTURES_SETUP windows_zip)
ulvexocr_add_test(onnxruntime_test SOURCES win32/onnxruntime_test.cpp LIBS ulvexocr_onnxruntime ulvexocr_local_engine
  GTest::gtest_main)
target_compile_definitions(onnxruntime_test PRIVATE ULVEXOCR_WINDOWS_LAYOUT="${ulvexocr_zip_layout}")
set_tests_properties(onnxruntime_test PROPERTIES FIXTURES_REQUIRED windows_zip)
# Again without the Visual C++ runtime's VCRUNTIME140_1.dll ("=": Wine's own
# turned off), as on a Windows without the Redistributable.
add_test(NAME onnxruntime_test_without_vcruntime
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:onnxruntime_test>
          --gtest_filter=WindowsOnnxRuntimeTest.NamesTheRedistributableWhenItsDllIsMissing)
set_tests_properties(onnxruntime_test_without_vcruntime PROPERTIES
  FIXTURES_REQUIRED windows_zip TIMEOUT 300
  ENVIRONMENT "WINEDLLOVERRIDES=vcruntime140_1=;mscoree=;mshtml=;ULVEXOCR_WITHOUT_VCRUNTIME=1")
