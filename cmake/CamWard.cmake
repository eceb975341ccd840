# Shared build rules: warnings, sanitizers, test and benchmark helpers.
include_guard(GLOBAL)

set(CAMWARD_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 takes every text joined to a std::string ("x" + s) in an
  # optimised build for overlapping copies inside libstdc++ (GCC bug
  # 105329, mended in GCC 13). Nothing else is let off: every build,
  # Release included, is free of warnings.
  list(APPEND CAMWARD_WARNINGS -Wno-restrict)
endif()

if(CAMWARD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer build for the streaming stress tests; it cannot be combined
# with the address sanitizer.
option(CAMWARD_TSAN "Build with ThreadSanitizer" OFF)
if(CAMWARD_TSAN)
  if(CAMWARD_SANITIZE)
    message(FATAL_ERROR "CAMWARD_TSAN and CAMWARD_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(CAMWARD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CAMWARD_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # Coverage for the code under test; the fuzz targets add the driver. The
  # code under test carries the sanitizers too, or a bad read inside a
  # library goes unseen.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT CAMWARD_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# camward_sanitizer_defaults(): gives every executable defined so far the
# sanitizer options the suite needs (cmake/sanitizer_defaults.cpp says
# which and why). Called once all components are added.
function(camward_sanitizer_defaults)
  if(NOT CAMWARD_SANITIZE AND NOT CAMWARD_FUZZ)
    return()
  endif()
  add_library(camward_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE camward_sanitizer_defaults)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
  endwhile()
endfunction()

if(CAMWARD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Shared objects resolve every symbol at link time, except in the clang
# fuzzing build, whose sanitizer runtime only the program brings.
if(CAMWARD_FUZZ)
  set(CAMWARD_NO_UNDEFINED "")
else()
  set(CAMWARD_NO_UNDEFINED -Wl,--no-undefined)
endif()

# The folder where every shared library and program lands, so that a test
# can find the in-process servers it registers.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# camward_warnings(target): the project's warning set, as errors.
function(camward_warnings target)
  target_compile_options(${target} PRIVATE ${CAMWARD_WARNINGS})
endfunction()

# camward_test(NAME name LABEL component SOURCES ... LIBS ...)
# A GoogleTest binary; every test runs in its own process with its own
# machine root. The common test main (platform/win32/testing) sets the
# environment a test needs (root, build folder, headless Qt): the discovered
# tests' ENVIRONMENT property would keep only the first of several entries.
function(camward_test)
  if(NOT CAMWARD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  camward_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} camward_test_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # SERIAL: tests of whole programs against the wall clock run alone, so a
  # loaded machine cannot starve their real-time capture.
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial})
endfunction()

# camward_bench(NAME name SOURCES ... LIBS ...)
function(camward_bench)
  if(NOT CAMWARD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  camward_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark_main)
endfunction()

# camward_fuzz(NAME name SOURCES ... LIBS ...): a libFuzzer target (clang only).
function(camward_fuzz)
  if(NOT CAMWARD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  camward_warnings(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()
