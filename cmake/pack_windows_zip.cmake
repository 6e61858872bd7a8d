# cmake -DZIP=... -DPROGRAMS=a.exe|b.exe -DSTRIP=... -DREADME=... -DLICENCES=x|y
#   -P pack_windows_zip.cmake
# Packs the Windows programs, stripped, with the README and one LICENCES.txt
# into ZIP, all under a folder named like the zip.
string(REPLACE | ";" programs "${PROGRAMS}")
string(REPLACE | ";" licences "${LICENCES}")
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
write_crlf("${stage}/LICENCES.txt" "${text}")

file(REMOVE "${ZIP}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip "${name}"
                WORKING_DIRECTORY "${zip_dir}" COMMAND_ERROR_IS_FATAL ANY)
