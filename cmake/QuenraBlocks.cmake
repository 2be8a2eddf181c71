# Shared compile settings and the helper every folder uses to declare its blocks.

add_library(quenra_warnings INTERFACE)
target_compile_options(quenra_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wno-unused-parameter
  $<$<BOOL:${QUENRA_WERROR}>:-Werror>)

# Bit-exact numerics: no contraction into FMA, no fast-math, -O2 or better.
add_library(quenra_numerics INTERFACE)
target_compile_options(quenra_numerics INTERFACE -ffp-contract=off -fno-fast-math)

if(QUENRA_SANITIZE)
  add_compile_options(-fsanitize=${QUENRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUENRA_SANITIZE})
endif()

# The target's architecture picks each folder's SIMD kernel sources:
# x86_64 (SSE2/AVX2/AVX-512 variants), aarch64 (NEON variants) or generic
# (the scalar references alone). Cross builds set CMAKE_SYSTEM_PROCESSOR
# in their toolchain file (cmake/aarch64-linux-gnu.cmake).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" quenra_processor)
if(quenra_processor MATCHES "^(x86_64|amd64)$")
  set(QUENRA_ARCH x86_64)
elseif(quenra_processor MATCHES "^(aarch64|arm64)$")
  set(QUENRA_ARCH aarch64)
else()
  set(QUENRA_ARCH generic)
endif()
message(STATUS "quenra: kernels for ${QUENRA_ARCH}")

# quenra_block_library(<folder> SOURCES ... [X86_64 ...] [AARCH64 ...] [DEPS folder ...])
# Creates the OBJECT library quenra_<folder>; its objects go into libquenra.so
# and the extension module. DEPS are other folders whose headers it uses.
# X86_64 and AARCH64 list the SIMD variants built only for that architecture
# (their kernel table rows are guarded by the same architecture).
#
# A folder sees include/, its own headers and those of its DEPS (and theirs),
# nothing else: each folder gets an include root of its own in the build tree
# holding only a link to the folder, and the roots travel along the DEPS. An
# include of a folder above (or beside) it then fails to build, where a
# project-wide root would let it through (tests/layering checks this).
function(quenra_block_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;X86_64;AARCH64;DEPS" ${ARGN})
  set(target quenra_${folder})
  set(sources ${ARG_SOURCES})
  if(QUENRA_ARCH STREQUAL "x86_64")
    list(APPEND sources ${ARG_X86_64})
  elseif(QUENRA_ARCH STREQUAL "aarch64")
    list(APPEND sources ${ARG_AARCH64})
  endif()
  add_library(${target} OBJECT ${sources})
  set(root ${PROJECT_BINARY_DIR}/include_roots/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include ${root})
  target_compile_definitions(${target} PRIVATE QUENRA_BUILDING)
  target_link_libraries(${target} PRIVATE quenra_warnings)
  target_link_libraries(${target} PUBLIC quenra_numerics)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${target} PUBLIC quenra_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUENRA_OBJECT_LIBS ${target})
  set_property(TARGET ${target} PROPERTY QUENRA_DEPS ${ARG_DEPS})
endfunction()

# Collects a folder's objects together with those of every folder it depends on.
function(quenra_collect_objects out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo folder)
    if(NOT folder IN_LIST seen)
      list(APPEND seen ${folder})
      get_property(deps TARGET quenra_${folder} PROPERTY QUENRA_DEPS)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# quenra_folder_executable(<name> SOURCES ... FOLDERS folder ...)
# An executable linked from the named folders' objects (and their
# dependencies), so it builds without the rest of the library; sees the
# project root and tests/ as include roots. Callers add their own libraries.
function(quenra_folder_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;FOLDERS" ${ARGN})
  quenra_collect_objects(folders ${ARG_FOLDERS})
  add_executable(${name} ${ARG_SOURCES})
  foreach(folder IN LISTS folders)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:quenra_${folder}>)
    target_link_libraries(${name} PRIVATE quenra_${folder})
  endforeach()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
endfunction()

# quenra_test(<name> SOURCES ... FOLDERS folder ...)
# A GoogleTest binary built from the named folders alone.
function(quenra_test name)
  quenra_folder_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quenra_warnings GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads m)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# Fuzz targets (clang only, configure with CC=clang CXX=clang++ -DQUENRA_FUZZ=ON).
# Every object gets coverage instrumentation; each target links libFuzzer.
option(QUENRA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(QUENRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUENRA_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# quenra_fuzz_target(<name> SOURCES ... FOLDERS folder ...)
function(quenra_fuzz_target name)
  quenra_folder_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quenra_warnings Threads::Threads m)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
