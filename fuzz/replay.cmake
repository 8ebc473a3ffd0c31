# Included by the main build: every fuzz target, compiled with the main
# compiler and a small driver, replays its corpus as a test. Leaks are
# looked for as in the fuzzer: everywhere but in the targets fuzz/noleak names.
file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/targets/*.cpp)
file(STRINGS ${CMAKE_SOURCE_DIR}/fuzz/noleak FUZZ_NOLEAK REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/noleak)
foreach(t ${FUZZ_TARGETS})
  get_filename_component(name ${t} NAME_WE)
  add_executable(replay_${name} ${t} ${CMAKE_SOURCE_DIR}/fuzz/support.cpp ${CMAKE_SOURCE_DIR}/fuzz/exit_hook.c
    ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(replay_${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(replay_${name} PRIVATE tamrel_lib)
  add_test(NAME FuzzReplay.${name} COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set(leaks "")
  if(name IN_LIST FUZZ_NOLEAK)
    set(leaks "ASAN_OPTIONS=detect_leaks=0;")
  endif()
  set_tests_properties(FuzzReplay.${name} PROPERTIES ENVIRONMENT "${leaks}UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endforeach()
