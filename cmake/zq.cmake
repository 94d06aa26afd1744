# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   zq_library(DEPS zq_base fmt::fmt TEST_DEPS zq_tests_fakes_clock LABELS tsan)
#   zq_library(TEST_DEPS ... SERIAL)   tests that time a real server run alone
#
# declares the folder's library from every .cpp beside it that is not a test
# (an interface library when there is none), and one test program from every
# *_test.cpp, registered with CTest. The target is named after the folder:
# src/core/ts gives zq_core_ts, tests/fakes/service gives zq_tests_fakes_service.

set(ZQ_WARNINGS -Wall -Wextra)

if(ZQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZQ_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZQ_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

include_directories(${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
# Function names in stack traces of our own programs.
add_link_options(-rdynamic)

function(zq_target_name out dir)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REGEX REPLACE "[/-]" "_" rel "${rel}")
  set(${out} "zq_${rel}" PARENT_SCOPE)
endfunction()

function(zq_add_all_subdirectories)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt")
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(d "${l}" DIRECTORY)
      add_subdirectory("${d}")
    endforeach()
  endforeach()
endfunction()

function(zq_library)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS;TEST_DEPS;LABELS;EXCLUDE" ${ARGN})
  zq_target_name(name "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${x}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${ZQ_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set(props TIMEOUT 300)
    if(ARG_LABELS)
      list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES ${props})
  endif()
endfunction()

# A program built from the listed sources: zq_program(name SOURCES a.cpp DEPS ...).
function(zq_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# A Google Benchmark program: zq_benchmark(name SOURCES a.cpp DEPS ...).
function(zq_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# A libFuzzer target, built only with -DZQ_FUZZ=ON and clang:
# zq_fuzzer(name SOURCES a.cpp DEPS ...).
function(zq_fuzzer name)
  if(NOT ZQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZQ_FUZZERS ${name})
endfunction()

# Builds every fuzz target: cmake --build <dir> --target fuzzers.
function(zq_fuzzers_target)
  get_property(fuzzers GLOBAL PROPERTY ZQ_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
endfunction()
