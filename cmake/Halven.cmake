# Shared build settings and helpers for every folder of the tree.

add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 + Boost 1.74 coroutine frames: see platform/base/compiler_workarounds.hpp.
  add_compile_options(-Wno-mismatched-new-delete)
endif()
if(HALVEN_WERROR)
  add_compile_options(-Werror)
endif()
if(HALVEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(HALVEN_FUZZ)
  # Libraries are instrumented for coverage; the fuzz targets link the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Executables that ship or that the tests start (the application, halven-cli, developer tools)
# land together in out/bin, so the application finds halven-cli beside its own executable.
set(HALVEN_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
function(halven_place_in_bin target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HALVEN_BIN_DIR})
endfunction()

# Installed, the application and halven-cli share one private folder of their own (relative to the
# prefix), for the same reason; <bindir>/halven-zezodov is a link to the application there.
include(GNUInstallDirs)
set(HALVEN_INSTALL_APPDIR lib/halven-zezodov CACHE STRING
  "Private folder of the installed application and its halven-cli, relative to the prefix")

# Adds each listed folder (relative to the current one) that has a CMakeLists.txt; with no
# arguments, every child folder that has one, in name order.
function(halven_add_subdirectories)
  set(dirs ${ARGN})
  if(NOT dirs)
    file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    set(dirs ${children})
  endif()
  foreach(dir IN LISTS dirs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# halven_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; each of its test cases becomes a ctest test. LABELS `unit` puts it
# in the sanitizer run.
function(halven_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${name})
  endif()
endfunction()
