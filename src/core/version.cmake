# Writes OUTPUT from INPUT with MWK_VERSION_TEXT = VERSION, plus " (git DESCRIPTION)" when
# SOURCE_DIR is a git checkout that git can read. configure_file leaves an unchanged file
# untouched, so nothing is rebuilt until the description changes.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DINPUT=... -DOUTPUT=... -P version.cmake
set(MWK_VERSION_TEXT "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --always --dirty
                  OUTPUT_VARIABLE description OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND description MATCHES "^[A-Za-z0-9._+~-]+$")
    string(APPEND MWK_VERSION_TEXT " (git ${description})")
  endif()
endif()
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
