# Scenario tests of the session layer against dravik. They link the library
# as an archive so that they can look at sessions from inside and walk
# failure paths with the platform's fault counter.
add_library(kvexit SHARED ${CMAKE_CURRENT_LIST_DIR}/kvexit.cpp)
target_link_libraries(kvexit PRIVATE kvplatform)
if(WIN32)
  set_target_properties(kvexit PROPERTIES PREFIX "")
  target_link_options(kvexit PRIVATE -Wl,--kill-at)
endif()

korvan_add_test(korvan_sessions
  ${CMAKE_CURRENT_LIST_DIR}/test_sessions.cpp ${CMAKE_CURRENT_LIST_DIR}/tsan_options.cpp
  LIBS korvan_core kvexit dravik peltrane TIMEOUT 300 LABELS scenario)

# The shared library loaded at run time, as an application sees it.
korvan_add_test(korvan_load ${CMAKE_CURRENT_LIST_DIR}/test_load.cpp ${CMAKE_CURRENT_LIST_DIR}/tsan_options.cpp LIBS dravik kvplatform)
add_dependencies(korvan_load korvan)
target_compile_definitions(korvan_load PRIVATE KORVAN_LIBRARY_PATH="$<TARGET_FILE:korvan>")
