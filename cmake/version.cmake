# Writes qar_build_info.h with the facts the version texts print: revision, build date and tag.
# Outside a git checkout the revision is all zeros and the tag empty, so the build still works.
set(QAR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QAR_GIT_REVISION "0000000000")
set(QAR_GIT_TAG "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=10 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rev
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(QAR_GIT_REVISION ${rev})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE tag
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(QAR_GIT_TAG ${tag})
  endif()
  # Re-run the configuration when HEAD moves, so the revision stays true.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/HEAD)
  if(EXISTS ${CMAKE_SOURCE_DIR}/.git/refs/heads/main)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/refs/heads/main)
  endif()
endif()
string(TIMESTAMP QAR_BUILD_DATE "%Y-%m-%d %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/qar_build_info.h.in ${QAR_GENERATED_DIR}/qar_build_info.h @ONLY)
add_custom_target(qar_version_header)
