# The RUI service named in the profile file: a second service (kvrelay), a
# name that is no library, a library without RUI_CALL (kvexit). Every case
# loads the library for the first time, so each runs in its own process.
add_library(kvrelay SHARED ${CMAKE_CURRENT_LIST_DIR}/kvrelay.cpp)
target_link_libraries(kvrelay PRIVATE kvplatform)
add_dependencies(kvrelay dravik)
if(WIN32)
  set_target_properties(kvrelay PROPERTIES PREFIX "")
  target_link_options(kvrelay PRIVATE -Wl,--kill-at)
endif()

set(provider_cases SessionRunsOverTheServiceTheProfileNames MissingServiceFailsEveryOpen
    ServiceWithoutRuiCallFailsEveryOpen)
if(WIN32)
  add_executable(korvan_provider ${CMAKE_CURRENT_LIST_DIR}/test_provider.cpp)
  target_link_libraries(korvan_provider PRIVATE dravik peltrane kvplatform ${KORVAN_GTEST_MAIN} ${KORVAN_GTEST})
  target_include_directories(korvan_provider PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  target_compile_definitions(korvan_provider PRIVATE KORVAN_LIBRARY_PATH="korvan.dll")
  foreach(c ${provider_cases})
    add_test(NAME Provider.${c} COMMAND korvan_provider --gtest_filter=Provider.${c})
    set_tests_properties(Provider.${c} PROPERTIES TIMEOUT 120)
  endforeach()
else()
  korvan_add_test(korvan_provider ${CMAKE_CURRENT_LIST_DIR}/test_provider.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tsan_options.cpp LIBS dravik peltrane kvplatform)
  target_include_directories(korvan_provider PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(korvan_provider PRIVATE KORVAN_LIBRARY_PATH="$<TARGET_FILE:korvan>")
endif()
add_dependencies(korvan_provider korvan kvrelay kvexit)
