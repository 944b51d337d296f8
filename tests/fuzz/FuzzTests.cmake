# The fuzz targets under ctest. tests/fuzz is a project of its own, compiled with clang++ (which
# brings libFuzzer and the sanitizers) whatever compiler builds the rest; each target then runs
# for a bounded number of inputs on its seed corpus in tests/fuzz/corpus/<target>/.
# tools/fuzz.sh runs them for long.
option(VELMORA_FUZZ_TESTS "Build the libFuzzer targets with clang++ and run them under ctest" ON)
if(NOT VELMORA_FUZZ_TESTS)
  return()
endif()

find_program(VELMORA_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
set(fuzz_ready FALSE)
if(VELMORA_CLANGXX)
  # libFuzzer and the sanitizer runtimes are a package of their own (libclang-rt-14-dev), and
  # the link drops unused functions with flags that need binutils 2.37 or later: try them once.
  set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-probe)
  file(WRITE ${probe_dir}/probe.cpp
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(
    COMMAND ${VELMORA_CLANGXX} -fsanitize=fuzzer,address,undefined -ffunction-sections probe.cpp
            -Wl,--gc-sections -Wl,-z,start-stop-gc -o probe
    WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(fuzz_ready TRUE)
  endif()
endif()
if(NOT fuzz_ready)
  message(STATUS "Fuzz tests left out: no clang++ with libFuzzer (packages clang, libclang-rt-14-dev)")
  return()
endif()

include(ExternalProject)
set(fuzz_build ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(velmora_fuzzers
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz
  BINARY_DIR ${fuzz_build}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VELMORA_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DVELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DFUZZ_WERROR=${WERROR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS TRUE)  # the core sources are outside its view: let its own build decide

# Inputs per target under ctest: a few seconds each on one core.
set(fuzz_runs fuzz_linelist=20000 fuzz_inifile=20000 fuzz_placeholder=100000 fuzz_changes=10000)
foreach(entry ${fuzz_runs})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 target)
  list(GET pair 1 runs)
  add_test(NAME ${target}
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzzer.sh ${fuzz_build}/${target}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target} ${fuzz_build}/work/${target}
                   -runs=${runs} -seed=1 -max_total_time=60)
  set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT VELMORA_FUZZ_FRESH=1)
endforeach()
