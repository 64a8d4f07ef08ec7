# Helpers shared by every package's CMakeLists.txt.

# kpz_library(<name> SRCS <files...> [DEPS <targets or libs...>])
# A static library whose headers are included as "package/file.h".
function(kpz_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# kpz_test(<name> SRCS <files...> [DEPS ...] [LABELS ...] [ENV k=v...])
# A GoogleTest binary registered as one ctest entry. Label "unit" tests run
# without servers (also under sanitizers); "peer" tests need the real servers
# started by scripts/test; "blackbox" tests run the built kpz.
function(kpz_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SRCS;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KPZ_BINARY="$<TARGET_FILE:kpz>"
                             KPZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# Writes gen/kpz_build_info.h with the build-time revision and the VCS record.
function(kpz_build_info)
  set(vcs_rev "")
  set(vcs_mod "false")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE vcs_rev OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(vcs_rev "")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(vcs_rev AND dirty)
      set(vcs_mod "true")
    endif()
  endif()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gen)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gen/kpz_build_info.h CONTENT
"#pragma once
#define KPZ_BUILD_REVISION \"${KPZ_BUILD_REVISION}\"
#define KPZ_VCS_REVISION \"${vcs_rev}\"
#define KPZ_VCS_MODIFIED \"${vcs_mod}\"
")
endfunction()
