# Installs the build into a fresh prefix, moves the prefix (the package must
# not remember where it was installed), then does what the README tells a
# user to do with it: runs the installed slitalk, builds tests/tools/app and
# each sample of examples/ against it with find_package, and (Linux) with
# the README's pkg-config line, (Windows) with the README's compiler line,
# and runs them all.
#   -DBUILD_DIR= -DAPP_DIR= -DEXAMPLES_DIR= -DWORK= -DCC= -DGENERATOR=
#   -DPKG_CONFIG= (Linux)   -DTOOLCHAIN= -DEMULATOR= (Windows, under Wine)
function(check what)
  if(${ARGN})
  else()
    message(FATAL_ERROR "install test: ${what}")
  endif()
endfunction()

function(run_ok what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install test: ${what} failed (${rc})\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(windows FALSE)
if(TOOLCHAIN)
  set(windows TRUE)
endif()

file(REMOVE_RECURSE ${WORK})
run_ok("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/stage)
file(RENAME ${WORK}/stage ${WORK}/prefix)
set(p ${WORK}/prefix)
# No library path of any kind: what runs must find its libraries itself.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{WINEPATH})

file(GLOB_RECURSE config ${p}/*/korvanConfig.cmake)
file(GLOB_RECURSE pc ${p}/*/korvan.pc)
check("korvanConfig.cmake installed" config)
check("korvan.pc installed" pc)
foreach(f include/korvan/korvan.h include/korvan/luarec.h include/dravik/host.h)
  check("${f} installed" EXISTS ${p}/${f})
endforeach()
get_filename_component(libdir ${pc} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)
if(windows)
  set(libs ${p}/bin/korvan.dll ${p}/bin/dravik.dll ${p}/bin/peltrane.dll ${libdir}/korvan.lib)
  set(slitalk ${p}/bin/slitalk.exe)
  set(exe .exe)
else()
  set(libs ${libdir}/libkorvan.so ${libdir}/libdravik.so ${libdir}/libpeltrane.so)
  set(slitalk ${p}/bin/slitalk)
  set(exe "")
endif()
foreach(f ${libs} ${slitalk})
  check("${f} installed" EXISTS ${f})
endforeach()
# Nothing installed may point back into the source or build tree.
get_filename_component(src_root ${APP_DIR}/../../.. ABSOLUTE)
foreach(f ${config} ${pc})
  file(READ ${f} text)
  string(FIND "${text}" "${src_root}" at_src)
  string(FIND "${text}" "${BUILD_DIR}" at_build)
  check("${f} does not name the source tree" at_src EQUAL -1)
  check("${f} does not name the build tree" at_build EQUAL -1)
endforeach()

# Runs a built program (under Wine for Windows) and checks that it ended
# its session.
function(run_program what program done)
  run_ok("run ${what}" ${EMULATOR} ${program})
  message(STATUS "${what}:\n${last_output}")
  string(FIND "${last_output}" "${done}" at)
  check("${what} ran its session" NOT at EQUAL -1)
endfunction()

# The installed client, as the README runs it.
run_program("the installed slitalk" "${slitalk};--initself;0106810000;--send;installed;LU1" "SLI_CLOSE   LU1      OK")

set(configure_args -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${p})
if(windows)
  set(configure_args -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_PREFIX_PATH=${p})
endif()

# find_package(korvan): the application and the samples.
foreach(project app examples)
  if(project STREQUAL "app")
    set(dir ${APP_DIR})
    set(programs app)
  else()
    set(dir ${EXAMPLES_DIR})
    set(programs sli_event sli_call korvan_window)
  endif()
  run_ok("configure ${project}" ${CMAKE_COMMAND} -S ${dir} -B ${WORK}/${project}-cmake ${configure_args})
  run_ok("build ${project}" ${CMAKE_COMMAND} --build ${WORK}/${project}-cmake)
  foreach(program ${programs})
    if(windows)
      # Windows finds the DLLs beside the program.
      file(COPY ${p}/bin/korvan.dll ${p}/bin/dravik.dll ${p}/bin/peltrane.dll DESTINATION ${WORK}/${project}-cmake)
    endif()
    run_program("${program} built with find_package" ${WORK}/${project}-cmake/${program}${exe} "session done")
  endforeach()
endforeach()

# The README's one-line builds.
file(MAKE_DIRECTORY ${WORK}/line)
if(windows)
  file(COPY ${p}/bin/korvan.dll ${p}/bin/dravik.dll ${p}/bin/peltrane.dll DESTINATION ${WORK}/line)
  set(flags -I${p}/include ${libdir}/korvan.lib)
else()
  # pkg-config korvan, with the run path the README gives (no LD_LIBRARY_PATH).
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  run_ok("pkg-config" ${PKG_CONFIG} --cflags --libs korvan)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(APPEND flags -Wl,-rpath,${libdir})
endif()
foreach(program sli_event sli_call korvan_window)
  set(extra "")
  if(windows)
    set(extra -luser32)
  elseif(program STREQUAL "sli_call")
    set(extra -pthread)
  endif()
  run_ok("compile ${program} with the README's line" ${CC} ${EXAMPLES_DIR}/${program}.c ${flags} ${extra}
         -o ${WORK}/line/${program}${exe})
  run_program("${program} built with the README's line" ${WORK}/line/${program}${exe} "session done")
endforeach()
