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
  ${CMAKE_CURRENT_LIST_DIR}/test_sessions.cpp
  LIBS korvan_core kvexit dravik peltrane TIMEOUT 300)
