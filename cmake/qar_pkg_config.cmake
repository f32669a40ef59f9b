# qar_pkg_check_module(<prefix> <module>)
#   pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET <module>), with the target's include folders
#   the same on every configuration.
#
# A module whose Cflags name a folder with "-isystem" (krb5-gssapi does) would otherwise give
# PkgConfig::<prefix> that folder as an include directory on the first configuration and as two
# compile options on every later one, when FindPkgConfig reads its cached answer back. Every compile
# command using the target then changes between the first and second configuration, so the second
# build of a fresh tree recompiled most of the project. Here the folder is always an include
# directory of the imported target, which is searched as a system folder, as "-isystem" asks.
function(qar_pkg_check_module prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT options)
    return()
  endif()
  if(NOT includes)
    set(includes "")
  endif()
  set(kept "")
  set(next_is_folder FALSE)
  foreach(option ${options})
    if(next_is_folder)
      list(APPEND includes ${option})
      set(next_is_folder FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_folder TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND includes ${CMAKE_MATCH_1})
    else()
      list(APPEND kept ${option})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES includes)
  set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${kept}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${includes}")
endfunction()
