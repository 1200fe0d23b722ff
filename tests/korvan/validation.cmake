# Validation of verb records and the SLI / SLI_CALL entry points.
korvan_add_test(korvan_validation_test
  ${CMAKE_CURRENT_LIST_DIR}/test_validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validation_standins.cpp
  ${PROJECT_SOURCE_DIR}/src/fe.cpp
  ${PROJECT_SOURCE_DIR}/src/slitrace.cpp
  LIBS kvplatform peltrane)
target_include_directories(korvan_validation_test PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
# fe.cpp is compiled into the test itself, as part of the library.
target_compile_definitions(korvan_validation_test PRIVATE KORVAN_BUILDING)
