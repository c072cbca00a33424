# The ssh stand-in (the root folder test on a robot at another address) and
# the moviraserver program, run as a process (under the emulator in a cross
# build).
target_link_libraries(${test_target} PRIVATE sshstandin)
add_dependencies(${test_target} moviraserver)
target_compile_definitions(${test_target} PRIVATE
  MOVIRASERVER_PROGRAM="$<TARGET_FILE:moviraserver>"
  MOVIRA_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
