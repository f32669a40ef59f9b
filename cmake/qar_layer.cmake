# The layers of the project and the one direction they may depend in.
#
# qar_add_layer(<target> <dir> [USES <layer>...] [LIBS <library>...])
#   Builds every *.cc under <dir> (subfolders included, except those of other layers, tests and
#   main.cc) into a static library, and every *_test.cc under <dir> into <target>_tests.
#   USES names the layers whose headers and code this one may use; everything they may use comes
#   with them. A layer sees only the include roots of what it may use: its include directory holds
#   links to the allowed folders and nothing else, so an include that runs the wrong way does not
#   compile. The same table is written to <build>/layers.txt for the include check run by CTest.
#
# Include paths are written from the source roots: "qar_common/core/x.h" (server/src),
# "transport/x.h" (client/src), "testbed/x.h" (tests).

set(QAR_SOURCE_ROOTS server/src client/src tests)
set_property(GLOBAL PROPERTY QAR_LAYERS "")

# The path of <dir> below its source root, e.g. client/src/master -> master.
function(_qar_include_name dir out)
  foreach(root ${QAR_SOURCE_ROOTS})
    string(LENGTH "${root}/" n)
    string(SUBSTRING "${dir}" 0 ${n} head)
    if(head STREQUAL "${root}/")
      string(SUBSTRING "${dir}" ${n} -1 rest)
      set(${out} ${rest} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)  # nothing includes its files (bench): no include folder needed
endfunction()

# Declares a layer: records its folder and the folders it may use, and builds its include folder.
function(qar_declare_layer target dir)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  set(allowed ${dir})
  foreach(used ${L_USES})
    get_property(used_allowed GLOBAL PROPERTY QAR_LAYER_ALLOWED_${used})
    if(NOT used_allowed)
      message(FATAL_ERROR "layer ${target} uses ${used}, which is not declared before it")
    endif()
    list(APPEND allowed ${used_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QAR_LAYER_ALLOWED_${target} ${allowed})
  set_property(GLOBAL PROPERTY QAR_LAYER_DIR_${target} ${dir})
  set_property(GLOBAL APPEND PROPERTY QAR_LAYERS ${target})

  # Only this layer's own folder is linked here; the folders of the layers it uses reach its users
  # through those layers' public include directories.
  set(include_dir ${CMAKE_BINARY_DIR}/include/${target})
  _qar_include_name(${dir} name)
  if(NOT name)
    return()
  endif()
  get_filename_component(parent ${include_dir}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${include_dir}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${include_dir}/${name} SYMBOLIC)
  endif()
  set_property(GLOBAL PROPERTY QAR_LAYER_INCLUDE_${target} ${include_dir})
endfunction()

# The sources of <dir> and its subfolders, leaving out the folders of other layers.
function(_qar_layer_sources dir pattern out)
  file(GLOB_RECURSE found ${CMAKE_SOURCE_DIR}/${dir}/${pattern})
  get_property(layers GLOBAL PROPERTY QAR_LAYERS)
  foreach(layer ${layers})
    get_property(other GLOBAL PROPERTY QAR_LAYER_DIR_${layer})
    string(LENGTH "${dir}/" n)
    string(SUBSTRING "${other}/" 0 ${n} head)
    if(NOT other STREQUAL dir AND head STREQUAL "${dir}/")
      list(FILTER found EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${other}/")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(qar_add_layer target dir)
  cmake_parse_arguments(L "" "" "USES;LIBS" ${ARGN})
  qar_declare_layer(${target} ${dir} USES ${L_USES})
  get_property(include_dir GLOBAL PROPERTY QAR_LAYER_INCLUDE_${target})

  _qar_layer_sources(${dir} "*.cc" sources)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${target} STATIC ${sources})
  # The product builds without a single warning under GCC, and a new one fails its build. The tests,
  # test servers and benchmarks are held to the same rule by review (CONTRIBUTING.md). The fuzzers'
  # clang build is not held to it: its warning set differs, and no CI build checks it for warnings.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Werror>)
  target_include_directories(${target} PUBLIC ${include_dir} ${QAR_GENERATED_DIR})
  target_link_libraries(${target} PUBLIC ${L_USES} ${L_LIBS})
  add_dependencies(${target} qar_version_header)

  if(QAR_BUILD_TESTS)
    _qar_layer_sources(${dir} "*_test.cc" tests)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} qar_test_main)
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# Writes <build>/layers.txt: one line per layer, "<folder>: <folders it may use>", for the check.
function(qar_write_layer_table)
  get_property(layers GLOBAL PROPERTY QAR_LAYERS)
  set(text "# Written by CMake from the qar_add_layer calls: folder: folders its includes may name.\n")
  foreach(layer ${layers})
    get_property(dir GLOBAL PROPERTY QAR_LAYER_DIR_${layer})
    get_property(allowed GLOBAL PROPERTY QAR_LAYER_ALLOWED_${layer})
    list(JOIN allowed " " joined)
    string(APPEND text "${dir}: ${joined}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}")
endfunction()
