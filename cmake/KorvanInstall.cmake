# Install rules: the public headers, the three libraries (with their import
# libraries on Windows), a CMake package configuration giving korvan::korvan
# (and korvan::dravik for programs that play the host), and korvan.pc.
# Included from the top-level CMakeLists.txt after the library targets exist.
#
# The package configuration is written by hand rather than by
# install(EXPORT): the libraries' build-tree include paths stay out of it, and
# it stays relocatable (everything is found relative to the config file).

if(NOT TARGET korvan OR NOT TARGET dravik OR NOT TARGET peltrane)
  return()
endif()

include(GNUInstallDirs)

set(KORVAN_INSTALL_RULES ON)
set(korvan_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korvan)

# Installed libraries find each other (korvan loads dravik and peltrane) in
# their own folder; on Windows the DLLs sit together in bin.
# Installed programs find them from bin ($ORIGIN/../lib).
if(NOT WIN32)
  set_target_properties(korvan dravik peltrane PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(program slitalk)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
  endforeach()
endif()

install(TARGETS korvan dravik peltrane
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/include/korvan/luarec.h
  ${PROJECT_SOURCE_DIR}/include/korvan/korvan.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvan)
file(GLOB korvan_dravik_headers ${PROJECT_SOURCE_DIR}/dravik/host.h ${PROJECT_SOURCE_DIR}/dravik/host.hpp)
install(FILES ${korvan_dravik_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dravik)

# File names differ per platform (libkorvan.so; korvan.dll with korvan.lib):
# generator expressions fill them in.
if(WIN32)
  set(KORVAN_IMPORTED_RUNTIME_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(KORVAN_IMPORTED_RUNTIME_DIR ${CMAKE_INSTALL_LIBDIR})
endif()
# The way from the config file and from korvan.pc back to the prefix.
file(RELATIVE_PATH KORVAN_CONFIG_TO_PREFIX /${korvan_cmake_dir} /)
file(RELATIVE_PATH KORVAN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KORVAN_CONFIG_TO_PREFIX "${KORVAN_CONFIG_TO_PREFIX}")
string(REGEX REPLACE "/$" "" KORVAN_PC_TO_PREFIX "${KORVAN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/korvanConfig.cmake.gen @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/korvanConfig.cmake
  INPUT ${CMAKE_BINARY_DIR}/korvanConfig.cmake.gen)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/korvanConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/korvanConfig.cmake ${CMAKE_BINARY_DIR}/korvanConfigVersion.cmake
  DESTINATION ${korvan_cmake_dir})

configure_file(${CMAKE_CURRENT_LIST_DIR}/korvan.pc.in ${CMAKE_BINARY_DIR}/korvan.pc.gen @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/korvan.pc INPUT ${CMAKE_BINARY_DIR}/korvan.pc.gen)
install(FILES ${CMAKE_BINARY_DIR}/korvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
