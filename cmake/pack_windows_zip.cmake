# cmake -DZIP=... -DPROGRAMS=a.exe|b.exe -DSTRIP=... -DREADME=... -DLICENCES=x|y
#   -DRUNTIME=onnxruntime.dll -DMODELS=m1|m2 -DRUNTIME_PACKAGE=package.json
#   -DRUNTIME_LICENCE=... -DMODELS_PACKAGE=package.json -DMODELS_LICENCE=...
#   -P pack_windows_zip.cmake
# Packs the Windows programs, stripped, ONNX Runtime's DLL beside them, the
# models in models/, the README and one LICENCES.txt into ZIP, all under a
# folder named like the zip.
string(REPLACE | ";" programs "${PROGRAMS}")
string(REPLACE | ";" licences "${LICENCES}")
string(REPLACE | ";" models "${MODELS}")
foreach(file IN LISTS models ITEMS "${RUNTIME}" "${RUNTIME_PACKAGE}" "${MODELS_PACKAGE}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: scripts/deps.sh fetches it (ulvexocr_fetch_paddle_files)")
  endif()
endforeach()
get_filename_component(zip_dir "${ZIP}" DIRECTORY)
get_filename_component(name "${ZIP}" NAME_WLE)
set(stage "${zip_dir}/${name}")

file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
foreach(program IN LISTS programs)
  get_filename_component(file_name "${program}" NAME)
  execute_process(COMMAND "${STRIP}" -o "${stage}/${file_name}" "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Text files with CR LF, as Windows editors expect them.
function(write_crlf path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()
file(COPY "${RUNTIME}" DESTINATION "${stage}")
file(COPY ${models} DESTINATION "${stage}/models")
file(READ "${README}" readme)
write_crlf("${stage}/README.md" "${readme}")

set(text "The programs in this folder link the following libraries statically; their copyright notices and\n"
         "licences follow, as Debian ships them.\n")
foreach(licence IN LISTS licences)
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "${licence} is missing: its package must be installed to pack the zip")
  endif()
  file(READ "${licence}" body)
  string(APPEND text "\n\n==== ${licence}\n\n${body}")
endforeach()

# A section for a package shipped as it came: its name, version and
# declared licence from its package.json, which must be `expected`, then the
# licence's text.
function(append_shipped title package_json expected licence_file)
  file(READ "${package_json}" package)
  string(JSON name GET "${package}" name)
  string(JSON version GET "${package}" version)
  string(JSON declared GET "${package}" license)
  if(NOT declared STREQUAL expected)
    message(FATAL_ERROR "${name} ${version} declares the licence ${declared}, not ${expected}: check it before shipping")
  endif()
  if(NOT EXISTS "${licence_file}")
    message(FATAL_ERROR "${licence_file} is missing")
  endif()
  file(READ "${licence_file}" body)
  string(APPEND text "\n\n==== ${title}, from the npm package ${name} ${version} (licence: ${declared})\n\n${body}")
  set(text "${text}" PARENT_SCOPE)
endfunction()
string(APPEND text "\n\nShipped beside the programs, as they came:")
append_shipped("onnxruntime.dll: ONNX Runtime" "${RUNTIME_PACKAGE}" MIT "${RUNTIME_LICENCE}")
string(APPEND text "\n\n==== models/: the PP-OCR models of PaddleOCR (PaddlePaddle), Apache License 2.0\n\n")
file(READ "${MODELS_LICENCE}" body)
string(APPEND text "${body}")
file(READ "${MODELS_PACKAGE}" package)
string(JSON package_name GET "${package}" name)
string(JSON package_version GET "${package}" version)
string(JSON declared GET "${package}" license)
string(APPEND text "\n\nThey come from the npm package ${package_name} ${package_version}, whose packaging declares "
                   "the licence ${declared}.\n")
write_crlf("${stage}/LICENCES.txt" "${text}")

file(REMOVE "${ZIP}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip "${name}"
                WORKING_DIRECTORY "${zip_dir}" COMMAND_ERROR_IS_FATAL ANY)
