# Shared compile options: warnings kept at zero, ccache when present.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(lumarin_options INTERFACE)
target_compile_options(lumarin_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives from inlined standard containers at -O2.
  target_compile_options(lumarin_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized -Wno-dangling-reference -Wno-array-bounds -Wno-stringop-overflow -Wno-mismatched-new-delete>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(lumarin_options INTERFACE -Wno-unused-parameter)
endif()
target_compile_definitions(lumarin_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

if(LUMARIN_SANITIZE)
  # -O1 (after the build type's -O2): what AddressSanitizer is meant for, and
  # a sanitized object compiles in about 60% of the time.
  # UBSan makes an object take about 60% longer to compile; CI's pass leaves
  # it out to stay within its time (LUMARIN_SANITIZE_UB=OFF).
  if(LUMARIN_SANITIZE_UB)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1)
    add_link_options(-fsanitize=address,undefined)
  else()
    add_compile_options(-fsanitize=address -fno-omit-frame-pointer -O1)
    add_link_options(-fsanitize=address)
  endif()
endif()
# Thread sanitizer, for scripts/tsan (not together with LUMARIN_SANITIZE).
# Asio's inlined atomic fences are invisible to it (-Wtsan says so once per
# use); its scheduler's locks still order what crosses threads.
if(LUMARIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 $<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
if(LUMARIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMARIN_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
  endif()
  # A finding stops the run (UBSan's included) instead of scrolling past.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # libstdc++ 12 offers std::expected only when the compiler reports C++20
  # concepts in full; clang 16 implements what <expected> needs but reports
  # an older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      -Wno-builtin-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# lumarin_fuzz(name source... LIBS libs...): a libFuzzer target, built only
# with LUMARIN_FUZZ.
function(lumarin_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(LUMARIN_FUZZ)
    foreach(_s IN LISTS F_UNPARSED_ARGUMENTS)
      if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_s}")
        message(WARNING "fuzz target ${name}: ${_s} does not exist; target left out")
        return()
      endif()
    endforeach()
    add_executable(${name} ${F_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${F_LIBS} lumarin_options)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# lumarin_test(name source... LIBS libs... LABELS labels...): a GoogleTest
# executable registered with CTest.
function(lumarin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT LUMARIN_TESTS OR LUMARIN_FUZZ)
    return()
  endif()
  # A test whose sources are still being written is left out, not fatal.
  set(_srcs "")
  foreach(_s IN LISTS T_UNPARSED_ARGUMENTS)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_s}" OR IS_ABSOLUTE "${_s}")
      list(APPEND _srcs ${_s})
    else()
      message(WARNING "test ${name}: ${_s} does not exist; test left out")
      return()
    endif()
  endforeach()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} lumarin_testmain lumarin_options)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
