# Checks that every signal the program and its tests send to a process goes through
# core/base/send_signal, which refuses the numbers that would reach processes not ours
# (-1: every process the user may signal; 0: the sender's own group; 1: init; below -1:
# another group). Reads every source and header under core/, cli/, tests/ and bench/
# and fails naming each line outside send_signal.cc that calls kill, killpg, tgkill,
# tkill, sigqueue or pidfd_send_signal itself, or names one of their system calls.
# raise() and abort(), which reach only the calling process, are left to anyone.
#
#   cmake -DSOURCE_DIR=<repository> -P scripts/check_signal_sends.cmake

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The one module that sends.
set(VESK_SIGNAL_SENDER "core/base/send_signal.cc")

# Files that still send a signal themselves, each kept for a reason given beside it.
# An entry is a file relative to the repository.
set(VESK_SIGNAL_EXCEPTIONS)

set(call_pattern
  "(^|[^A-Za-z0-9_.>])(kill|killpg|tgkill|tkill|sigqueue|pidfd_send_signal)[ \t]*\\(")
set(syscall_pattern
  "SYS_(kill|tkill|tgkill|rt_sigqueueinfo|rt_tgsigqueueinfo|pidfd_send_signal)([^A-Za-z0-9_]|$)")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cc"
  "${SOURCE_DIR}/cli/*.h" "${SOURCE_DIR}/cli/*.cc"
  "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/*.cc"
  "${SOURCE_DIR}/bench/*.h" "${SOURCE_DIR}/bench/*.cc")
list(SORT sources)

set(problems "")
set(used_exceptions "")
foreach(file ${sources})
  if(file STREQUAL VESK_SIGNAL_SENDER)
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "kill|sigqueue|pidfd_send_signal|SYS_")
  set(sends "")
  foreach(line ${lines})
    # What a string or a comment says is no call (a command line's `kill -TERM` is the
    # command's).
    string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" code "${line}")
    string(REGEX REPLACE "//.*$" "" code "${code}")
    if(code MATCHES "${call_pattern}" OR code MATCHES "${syscall_pattern}")
      string(STRIP "${code}" code)
      string(APPEND sends "\n  ${file}: ${code}")
    endif()
  endforeach()
  if(sends)
    list(FIND VESK_SIGNAL_EXCEPTIONS "${file}" excepted)
    if(excepted EQUAL -1)
      string(APPEND problems "${sends}")
    else()
      list(APPEND used_exceptions "${file}")
    endif()
  endif()
endforeach()

# An exception that no longer sends must leave the list, so the list stays true.
foreach(entry ${VESK_SIGNAL_EXCEPTIONS})
  list(FIND used_exceptions "${entry}" seen)
  if(seen EQUAL -1)
    string(APPEND problems "\n  exception \"${entry}\" no longer sends a signal: remove it from the list")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "Signals sent other than through ${VESK_SIGNAL_SENDER} "
    "(base::send_signal, send_group_signal, send_signal_through):${problems}")
endif()
list(LENGTH sources count)
message(STATUS "Signal sends: ${count} files send only through ${VESK_SIGNAL_SENDER}")
