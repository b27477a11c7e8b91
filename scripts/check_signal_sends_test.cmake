# Runs check_signal_sends.cmake on the two trees in scripts/testdata/signal_sends. In
# "caught", each file refers to a send in one form (a call, one split across lines or
# with a comment before its parenthesis, a function pointer, an address, a system call
# number, a call after a string, comment or raw string that could hide it), the line
# marked "// sends": the check must fail naming each such line, and no other. "clean"
# holds the names where they are no send (comments, strings, raw strings, longer names,
# the sender's own module) and must pass.
#
#   cmake -DSOURCE_DIR=<repository> -P scripts/check_signal_sends_test.cmake

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(check "${SOURCE_DIR}/scripts/check_signal_sends.cmake")
set(fixtures "${SOURCE_DIR}/scripts/testdata/signal_sends")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${fixtures}/caught" -P "${check}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(said "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree of sends:\n${said}")
endif()

# The lines the check named, as "{file}:{line}".
string(REGEX MATCHALL "\n    [a-z]+/[^:\n]+:[0-9]+:" named "${said}")
list(TRANSFORM named REPLACE "^\n    ([^\n]+):$" "\\1")

set(problems "")
set(expected "")
file(GLOB_RECURSE caught RELATIVE "${fixtures}/caught" "${fixtures}/caught/*")
list(SORT caught)
foreach(file IN LISTS caught)
  file(STRINGS "${fixtures}/caught/${file}" lines)
  set(number 0)
  set(marked "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "// sends$")
      set(marked "${file}:${number}")
    endif()
  endforeach()
  if(NOT marked)
    string(APPEND problems "\n  ${file} has no line marked \"// sends\"")
    continue()
  endif()
  list(APPEND expected "${marked}")
  list(FIND named "${marked}" seen)
  if(seen EQUAL -1)
    string(APPEND problems "\n  not caught: ${marked}")
  endif()
endforeach()
foreach(line IN LISTS named)
  list(FIND expected "${line}" wanted)
  if(wanted EQUAL -1)
    string(APPEND problems "\n  named, though it sends nothing: ${line}")
  endif()
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${fixtures}/clean" -P "${check}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  string(APPEND problems "\n  the clean tree failed the check:\n${out}${err}")
endif()

if(problems)
  message(FATAL_ERROR "The signal-send check:${problems}\nwhat it said on the tree of sends:\n${said}")
endif()
list(LENGTH caught count)
message(STATUS "The signal-send check caught all ${count} forms and passed the clean tree")
