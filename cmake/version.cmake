# Writes qar_build_info.h with the facts the version texts print: revision, build date, tag and
# build type.
# Outside a git checkout the revision is all zeros and the tag empty, so the build still works.
#
# The build date is the date of the commit built, not the time of the configuration: configuring
# again (which ninja does by itself when a CMakeLists.txt changes) then leaves the header as it is,
# and nothing is recompiled or relinked for it. Outside git it is SOURCE_DATE_EPOCH when set, else
# the time of the configuration.
set(QAR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QAR_GIT_REVISION "0000000000")
set(QAR_GIT_TAG "")
set(QAR_BUILD_DATE "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=10 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rev
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(QAR_GIT_REVISION ${rev})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          ${GIT_EXECUTABLE} log -1 "--format=%cd" "--date=format-local:%Y-%m-%d %H:%M:%S +0000"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE date
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND date)
    set(QAR_BUILD_DATE ${date})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE tag
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(QAR_GIT_TAG ${tag})
  endif()
  # Re-run the configuration when HEAD moves, so the revision stays true. The files are asked of git
  # (in a worktree .git is a file, and the branch's ref lives in the common folder); only files that
  # exist are named, since a missing one would make ninja configure again at every build.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE head_file
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE branch_ref
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(ref_file "")
  if(branch_ref)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${branch_ref}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ref_file
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  foreach(file ${head_file} ${ref_file})
    if(EXISTS ${file})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endif()
  endforeach()
endif()
if(NOT QAR_BUILD_DATE)
  string(TIMESTAMP QAR_BUILD_DATE "%Y-%m-%d %H:%M:%S +0000" UTC)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/qar_build_info.h.in ${QAR_GENERATED_DIR}/qar_build_info.h @ONLY)
add_custom_target(qar_version_header)
