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

expect(3 "is not a file" ${HOST} run ${WORK})
# AddressSanitizer stops a program whose allocation fails instead of throwing, so the huge shot is
# tried only in builds without it.
if(NOT SANITIZE MATCHES "address")
  expect(5 "not enough memory" ${HOST} demo --size 100000x100000 --out ${WORK}/huge)
endif()

# vorta-simulate refuses what would wrap or what it cannot make, in one line.
expect(2 "^vorta-simulate: --black takes a level of 0 or more[^\n]*\n$" ${SIMULATE} --black -5 ${WORK}/sim)
expect(2 "^vorta-simulate: bad value '-1' for --seed[^\n]*\n$" ${SIMULATE} --seed -1 ${WORK}/sim)
expect(2 "the seed is a whole number of 0 or more" ${HOST} demo --seed -1 --out ${WORK}/sim)
if(NOT SANITIZE MATCHES "address")
  expect(1 "^vorta-simulate: not enough memory for a burst of this size\n$" ${SIMULATE} --size 100000x100000
         ${WORK}/sim)
endif()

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

# Standard output is the host's alone, even with every line of the library's log on: the library
# prints nothing there.
execute_process(COMMAND ${HOST} --verbose run ${WORK}/burst/burst.json --out ${WORK}/verbose
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^[0-9]+ frames of [^\n]*\nHDR picture: [^\n]*\nsingle frame: [^\n]*\n$"
   OR NOT err MATCHES "Morvane_C_L1")
  message(SEND_ERROR "--verbose run: exited ${result}; standard output:\n${out}")
endif()

# A warning of the library shows without --verbose.
expect(0 "HDR picture.*W/VortaHdr: VORTA_OPENCL=bogus is not one of auto, any and off: auto is used\n"
       ${CMAKE_COMMAND} -E env VORTA_OPENCL=bogus ${HOST} run ${WORK}/burst/burst.json --out ${WORK}/bogus)

file(READ ${WORK}/burst/burst.json json)
string(REPLACE "\"format\": 3337" "\"format\": 2049" nv12 "${json}")
file(WRITE ${WORK}/burst/nv12.json "${nv12}")
expect(4 "format 2049 is not RAW.*answered 2" ${HOST} run ${WORK}/burst/nv12.json --out ${WORK}/nv12)
string(REPLACE "\"shutter\": 1.25" "\"shutter\": 0" dark "${json}")
file(WRITE ${WORK}/burst/no_shutter.json "${dark}")
expect(4 "shutter = 0.*must be positive" ${HOST} run ${WORK}/burst/no_shutter.json --out ${WORK}/shutter)
# spoil(name from to code regex): a copy of the burst with `from` replaced by `to` is refused with
# `code` and a message (the host's, or the library's log line) that matches `regex`.
function(spoil name from to code regex)
  string(FIND "${json}" "${from}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "burst.json holds no ${from}")
  endif()
  string(REPLACE "${from}" "${to}" spoiled "${json}")
  file(WRITE ${WORK}/burst/${name}.json "${spoiled}")
  expect(${code} "${regex}" ${HOST} run ${WORK}/burst/${name}.json --out ${WORK}/${name})
endfunction()
spoil(state_7 "\"camera_state\": 3" "\"camera_state\": 7" 4 "i32CameraState = 7 is error!")
spoil(black_at_white "\"black_level\": [64, 64, 64, 64]" "\"black_level\": [64, 64, 1023, 64]" 4
      "blackLevel.2. = 1023, a black level lies from 0 to below the white .1023. of the 10-bit scale")
spoil(black_at_14_bit_white "\"black_level\": [64, 64, 64, 64]" "\"black_level\": [2000, 2000, 16383, 2000]" 4
      "blackLevel.2. = 16383, a black level lies from 0 to below the white .16383. of the 14-bit scale")
spoil(no_white_balance "\"channel_gains\": [2, " "\"channel_gains\": [0, " 4 "fChannelGains.0. = 0.000000")
spoil(infinite_ccm "\"ccm\": [1, 0," "\"ccm\": [1e39, 0," 4 "pCCM.0. = inf is not a finite number")
spoil(camera_mode_0 "\"camera_mode\": 1516" "\"camera_mode\": 0" 4
      "answered 5 .camera mode 0 maps no work buffer: a camera mode is 1 or more")
spoil(smaller_frames "\"width\": 768, \"height\": 576, \"pitch\": 1536"
      "\"width\": 640, \"height\": 480, \"pitch\": 1280" 3
      "frame_0.raw holds 884736 bytes, a frame of 480 rows of 1280 bytes holds 614400")

file(REMOVE ${WORK}/burst/frame_2.raw)
expect(3 "cannot open .*frame_2.raw" ${HOST} run ${WORK}/burst/burst.json --out ${WORK}/lost)

# Ctrl-C at three moments of a large shot: as Process begins, late in Process, and while the pictures
# are written. Each time two SIGINTs come, the second while the host is stopping (as `timeout -s INT`
# sends one to the host and one to its group): the host says so, exits 130 and leaves no file behind.
# The script reads the host's log from a pipe and signals as soon as the line comes.
file(WRITE ${WORK}/interrupt.sh [=[
host=$1 out=$2 line=$3
mkfifo "$out.pipe"
"$host" --verbose demo --size 2048x1536 --out "$out" 2>"$out.pipe" &
pid=$!
signalled=0
while IFS= read -r text; do
  printf '%s\n' "$text" >>"$out.log"
  if [ $signalled = 0 ] && [ "${text#*"$line"}" != "$text" ]; then
    kill -INT $pid
    sleep 0.05
    kill -INT $pid 2>/dev/null
    signalled=1
  fi
done <"$out.pipe"
wait $pid
status=$?
grep -v '^[A-Z]/' "$out.log"
exit $status
]=])
foreach(moment "begin|ZEL_Vorta_HDR_Process, begin" "late|I/QB: check 1 begin" "writing|vorta-host: writing")
  string(REPLACE "|" ";" moment "${moment}")
  list(GET moment 0 name)
  list(GET moment 1 line)
  expect(130 "cancelled" sh ${WORK}/interrupt.sh ${HOST} ${WORK}/cancel_${name} "${line}")
  file(GLOB left ${WORK}/cancel_${name}/*)
  if(left)
    message(SEND_ERROR "Ctrl-C at '${line}' left ${left} behind")
  endif()
endforeach()
