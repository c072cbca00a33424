# The frame codec lives in the server library.
target_link_libraries(${name} PRIVATE server)
