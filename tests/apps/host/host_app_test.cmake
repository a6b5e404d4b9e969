# Runs vorta-host over a table of command lines and checks each exit code and message.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

# expect(code regex command...): the command exits with `code` and prints something matching `regex`.
function(expect code regex)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(NOT "${result}" STREQUAL "${code}" OR NOT text MATCHES "${regex}")
    message(SEND_ERROR "${ARGN}\n  exited ${result}, wanted ${code} and /${regex}/; it said:\n${text}")
  endif()
endfunction()

expect(0 "demo.*run" ${HOST} --help)
expect(0 "--size" ${HOST} demo --help)
expect(2 "subcommand" ${HOST})
expect(2 "subcommand" ${HOST} bogus)
expect(2 "burst is required" ${HOST} run)
expect(2 "WxH" ${HOST} demo --size 768by576)
expect(2 "even" ${HOST} demo --size 767x576 --out ${WORK}/odd)
expect(3 "cannot open .*missing.json" ${HOST} run ${WORK}/missing.json)

file(WRITE ${WORK}/broken.json "{\"camera_mode\": 1516,")
expect(3 "not JSON" ${HOST} run ${WORK}/broken.json)
file(WRITE ${WORK}/empty.json "{\"camera_mode\": 1516, \"input_mode\": 0}")
expect(3 "\"camera_state\" is missing" ${HOST} run ${WORK}/empty.json)

# A simulated burst replays; spoiled copies of it are refused by the file reader or by the library.
execute_process(COMMAND ${SIMULATE} ${WORK}/burst RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "vorta-simulate failed: ${made}")
endif()
expect(0 "HDR picture: .*hdr.png.*single frame: .*single.png" ${HOST} run ${WORK}/burst/burst.json --out ${WORK}/replay)
foreach(picture hdr single)
  if(NOT EXISTS ${WORK}/replay/${picture}.png)
    message(SEND_ERROR "run wrote no ${picture}.png")
  endif()
endforeach()

file(READ ${WORK}/burst/burst.json json)
string(REPLACE "\"format\": 3337" "\"format\": 2049" nv12 "${json}")
file(WRITE ${WORK}/burst/nv12.json "${nv12}")
expect(4 "format 2049 is not RAW.*answered 2" ${HOST} run ${WORK}/burst/nv12.json --out ${WORK}/nv12)
string(REPLACE "\"shutter\": 1.25" "\"shutter\": 0" dark "${json}")
file(WRITE ${WORK}/burst/no_shutter.json "${dark}")
expect(4 "shutter = 0.*must be positive" ${HOST} run ${WORK}/burst/no_shutter.json --out ${WORK}/shutter)
file(REMOVE ${WORK}/burst/frame_2.raw)
expect(3 "cannot open .*frame_2.raw" ${HOST} run ${WORK}/burst/burst.json --out ${WORK}/lost)

# Ctrl-C during a large shot: the shot stops through the progress callback. The signal repeats, so
# that one arrives after the host has started however slowly it starts (sanitizers, a loaded machine).
# (No semicolons: they would split the CMake string into a list.)
set(interrupt "\"$0\" demo --size 2048x1536 --out \"$1\" &
pid=$!
for i in 1 2 3 4 5 6
do
  sleep 0.5
  kill -INT $pid 2>/dev/null
done
wait $pid")
expect(130 "cancelled" sh -c "${interrupt}" ${HOST} ${WORK}/cancelled)
