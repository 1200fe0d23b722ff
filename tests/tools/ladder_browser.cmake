# The ladder page in a real browser (headless chromium): slitalk writes it
# for a whole session, the browser loads it asking for the RU that completed
# the SLI_RECEIVE, and the DOM after the page's script ran must show that RU
# selected with its TH, RH and bytes in the detail panel. A screenshot of the
# same is kept in WORK for a person to look at.
#   -DCLIENT= -DBROWSER= -DSCRIPT= -DWORK=
if(NOT BROWSER)
  message(FATAL_ERROR "no chromium found: the ladder is checked in a headless browser "
                      "(apt-get install chromium; scripts/test.sh installs it for the native leg)")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(page ${WORK}/session.html)
execute_process(COMMAND ${CLIENT} --ladder ${page} --script ${SCRIPT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "slitalk failed (${rc}):\n${out}\n${err}")
endif()
file(READ ${page} html)

# The RU that completed the receive: its number from the page itself.
string(REGEX MATCH "<g class=\"ru\" id=\"ru([0-9]+)\" data-n=\"[0-9]+\"><title>[^<]*completes SLI_RECEIVE" hit "${html}")
if(NOT hit)
  message(FATAL_ERROR "no RU of the page completes the SLI_RECEIVE")
endif()
set(n ${CMAKE_MATCH_1})

set(browser ${BROWSER} --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions
    --user-data-dir=${WORK}/profile --window-size=1100,1000)
execute_process(COMMAND ${browser} --dump-dom "file://${page}?ru=${n}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0 OR dom STREQUAL "")
  message(FATAL_ERROR "the browser did not load the page (${rc}):\n${err}")
endif()
file(WRITE ${WORK}/dom.html "${dom}")
foreach(part
    "data-ready=\"1\""                                   # the page's script ran
    "<g class=\"ru selected\" id=\"ru${n}\""             # it selected the RU asked for
    "<pre id=\"detail-text\">#${n} "                      # whose detail fills the panel:
    "completes SLI_RECEIVE\nLU_DATA  LIC"                  #   the verb and the RU,
    "\nTH  2C 00 "                                         #   its TH,
    "\nRH  01 "                                            #   its RH (last in chain),
    "\nbytes, 32 of 88: hex, ASCII, EBCDIC\n0000  "       #   and its bytes
    "<td>LU1</td>"                                         # the header
    "FM profile 3, TS profile 3, RU sizes: korvan sends 256, host sends 256"
    "negative response")                                   # the legend
  string(FIND "${dom}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the page in the browser lacks: ${part}\n(see ${WORK}/dom.html)")
  endif()
endforeach()

execute_process(COMMAND ${browser} --screenshot=${WORK}/session.png "file://${page}?ru=${n}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
file(SIZE ${WORK}/session.png size)
if(NOT rc EQUAL 0 OR size LESS 10000)
  message(FATAL_ERROR "no screenshot (${rc}, ${size} bytes):\n${err}")
endif()
message(STATUS "ladder checked in the browser: RU ${n} selected; screenshot ${WORK}/session.png")
