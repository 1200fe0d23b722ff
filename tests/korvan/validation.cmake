# Validation of verb records and the SLI / SLI_CALL entry points, against the
# library's core archive (checkParams and its helpers are internal).
korvan_add_test(korvan_validation_test
  ${CMAKE_CURRENT_LIST_DIR}/test_validation.cpp
  LIBS korvan_core)
