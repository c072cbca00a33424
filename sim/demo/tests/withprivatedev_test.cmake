# The with-private-dev program of this build tree.
target_compile_definitions(${test_target} PRIVATE WITH_PRIVATE_DEV_PROGRAM="$<TARGET_FILE:with-private-dev>")
add_dependencies(${test_target} with-private-dev)
