# Makes the fixture package and generates the checksum source of a program packaged with it.
# Inputs: TOOL (a built yub-cli), PACKAGE (folder to make), TEMPLATE, OUT.
file(REMOVE_RECURSE ${PACKAGE})
file(WRITE ${PACKAGE}/bundles/operator.tar "operator bundle\n")
file(WRITE ${PACKAGE}/images/core/middleware.tar "middleware image\n")
file(WRITE ${PACKAGE}/images/tools.tar "tools image\n")
file(WRITE ${PACKAGE}/dependencies/boxtel/boxtel "#!/bin/sh\nexit 0\n")
execute_process(COMMAND ${TOOL} checksum --package ${PACKAGE}
  OUTPUT_VARIABLE sum ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT sum MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "checksum of the fixture package failed: ${rc} ${sum}")
endif()
set(YUB_PACKAGE_CHECKSUM ${sum})
configure_file(${TEMPLATE} ${OUT} @ONLY)
