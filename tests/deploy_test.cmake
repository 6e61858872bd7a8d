# The deployment files as the package ships them: installed where the
# package puts its examples, the unit starting the program where the package
# installs it, with the settings that keep a shared service safe.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DSERVICE_PATH=/usr/bin/ulvexocr-service -P deploy_test.cmake
set(prefix ${BINARY_DIR}/deploy_test_install)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --component examples --prefix ${prefix}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "installing the examples failed: ${installed}")
endif()
set(examples ${prefix}/share/doc/ulvexocr/examples)
foreach(file ulvexocr-service@.service service.env.example ulvexocr.conf)
  if(NOT EXISTS ${examples}/${file})
    message(FATAL_ERROR "the package does not ship ${file} in share/doc/ulvexocr/examples")
  endif()
endforeach()

function(expect_match file regex why)
  file(READ ${file} text)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${file}: ${why} (no match for ${regex})")
  endif()
endfunction()
function(expect_no_match file regex why)
  file(READ ${file} text)
  if(text MATCHES "${regex}")
    message(FATAL_ERROR "${file}: ${why} (${CMAKE_MATCH_0})")
  endif()
endfunction()

set(unit ${examples}/ulvexocr-service@.service)
expect_match(${unit} "\nExecStart=${SERVICE_PATH} " "the unit must start the program where the package installs it")
expect_match(${unit} "\nExecStart=[^\n]* --require-signature" "the unit must refuse the built-in signature")
expect_match(${unit} "\nExecStart=[^\n]* --trusted-proxy 127\\.0\\.0\\.1" "the unit must trust the local nginx")
expect_no_match(${examples}/service.env.example "(^|\n)ULVEXOCR_SIGNATURE=[ \t]*(\n|$)"
                "an empty signature silently becomes the built-in one")
set(site ${examples}/ulvexocr.conf)
expect_match(${site} "\n[ \t]*limit_conn_zone \\$binary_remote_addr " "nginx must count connections per client")
expect_match(${site} "\n[ \t]*limit_conn ulvexocr_per_client [0-9]+;" "nginx must limit connections per client")
expect_match(${site} "\n[ \t]*proxy_set_header X-Forwarded-For \\$proxy_add_x_forwarded_for;"
             "nginx must name the client to the service")
expect_match(${site} "\n[ \t]*location ~ \\^/\\(inotes/api/hackathonocr\\|api/v1/recognize\\|api/v1/pdf\\)\\$ "
             "nginx must pass on every recognition endpoint")
file(REMOVE_RECURSE ${prefix})
