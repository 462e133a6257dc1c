# Every folder builds the same way: its sources are globbed, each test file is
# one executable, and the file name says the test's label:
#   foo_test.cpp       -> unit
#   foo_peer_test.cpp  -> peer (runs an outside tool)
#   foo_gui_test.cpp   -> gui (Qt, offscreen)
# Fuzz targets are tests/fuzz/<name>_fuzz.cpp with LLVMFuzzerTestOneInput; in a
# normal build they replay their seed corpus tests/fuzz/corpus/<name>/ as a unit test.

set(VEL_WARNINGS -Wall -Wextra)

# vel_add_library(<target> [DIR <dir>] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(vel_add_library target)
  cmake_parse_arguments(A "" "DIR" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VEL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_PUBLIC_DEPS})
  endif()
endfunction()

# vel_add_tests(<dir> DEPS ...): one executable per tests/*_test.cpp in <dir>.
function(vel_add_tests dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_helpers.cpp)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    get_filename_component(parent ${dir} DIRECTORY)
    get_filename_component(sub ${parent} NAME)
    set(exe ${sub}_${name})
    add_executable(${exe} ${t} ${helpers})
    target_compile_options(${exe} PRIVATE ${VEL_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${A_DEPS} vel_testsupport GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      VEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(label unit)
    if(name MATCHES "_peer_test$")
      set(label peer)
    elseif(name MATCHES "_gui_test$")
      set(label gui)
    endif()
    # A display test runs the whole program, Xvfb and xdotool, and acts on
    # what the screen shows in time: it counts as two jobs, so that a run of
    # many of them at once does not starve the programs they drive.
    set(processors 1)
    # Until ctest has timed a build's tests, the slow kinds start first, so
    # that the run does not end waiting for one long test.
    set(cost 1)
    if(name MATCHES "_xvfb_")
      set(processors 2)
      set(cost 20)
    elseif(label STREQUAL peer)
      set(cost 5)
    endif()
    gtest_discover_tests(${exe}
      PROPERTIES LABELS ${label} ENVIRONMENT "QT_QPA_PLATFORM=offscreen" PROCESSORS ${processors} COST ${cost}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# vel_add_fuzzers(<dir> DEPS ...)
function(vel_add_fuzzers dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    set(exe fuzz_${name})
    if(VEL_FUZZ)
      add_executable(${exe} ${f})
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${exe} ${f} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
      string(REGEX REPLACE "_fuzz$" "" corpus ${name})
      add_test(NAME ${exe}_replay COMMAND ${exe} ${dir}/corpus/${corpus})
      set_tests_properties(${exe}_replay PROPERTIES LABELS unit)
    endif()
    target_link_libraries(${exe} PRIVATE ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY VEL_FUZZERS ${exe})
  endforeach()
endfunction()
