# Checks that every signal the program and its tests send to a process goes through
# core/base/send_signal, which refuses the numbers that would reach processes not ours
# (-1: every process the user may signal; 0: the sender's own group; 1: init; below -1:
# another group). Reads every source and header under core/, cli/, tests/ and bench/
# and fails naming each line outside send_signal that refers to kill, killpg, tkill,
# tgkill, sigqueue, pidfd_send_signal, rt_sigqueueinfo or rt_tgsigqueueinfo, or to one
# of their system call numbers (SYS_kill, __NR_kill, ...), in any form: a call, a call
# split across lines or with a comment before its parenthesis, a function pointer or
# an address taken. What a string, a raw string or a comment says is no reference (a
# command line's `kill -TERM` is the command's). raise() and abort(), which reach only
# the calling process, are left to anyone.
#
#   cmake -DSOURCE_DIR=<repository> -P scripts/check_signal_sends.cmake

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The one module that sends.
set(VESK_SIGNAL_SENDERS "core/base/send_signal.cc" "core/base/send_signal.h")

# Files that still send a signal themselves, each kept for a reason given beside it.
# An entry is a file relative to the repository.
set(VESK_SIGNAL_EXCEPTIONS)

set(names "kill|killpg|tkill|tgkill|sigqueue|pidfd_send_signal|rt_sigqueueinfo|rt_tgsigqueueinfo")
# The names as whole words of code, or their system call numbers.
set(reference_pattern "(^|[^A-Za-z0-9_])((SYS_|__NR_)?(${names}))([^A-Za-z0-9_]|$)")
# A file whose text holds none of the names as a word is not read line by line.
set(quick_pattern "${reference_pattern}")

# The code of each line of `text` with what strings, character literals, raw strings and
# comments hold taken out (a string stays as ""), each line "{number}:{code}", the lines
# that could refer to a name alone, into `out`. A comment or raw string may span lines.
function(code_lines text out)
  # Characters a list would take apart: none of them matters to what is read here.
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" " " text "${text}")
  string(REPLACE "]" " " text "${text}")
  string(REGEX MATCHALL "[^\n]*\n|[^\n]+$" lines "${text}")
  set(found "")
  set(state "code")  # "code", "block" (in a /* comment) or "raw" (in a raw string)
  set(raw_end "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    set(code "")
    set(rest "${line}")
    while(NOT rest STREQUAL "")
      if(state STREQUAL "block")
        string(FIND "${rest}" "*/" at)
        if(at EQUAL -1)
          break()
        endif()
        math(EXPR at "${at} + 2")
        string(SUBSTRING "${rest}" ${at} -1 rest)
        string(APPEND code " ")
        set(state "code")
      elseif(state STREQUAL "raw")
        string(FIND "${rest}" "${raw_end}" at)
        if(at EQUAL -1)
          break()
        endif()
        string(LENGTH "${raw_end}" skip)
        math(EXPR at "${at} + ${skip}")
        string(SUBSTRING "${rest}" ${at} -1 rest)
        string(APPEND code "\"\"")
        set(state "code")
      else()
        # Plain code up to the next quote, slash, or R that may open a raw string.
        string(REGEX MATCH "^([^\"'/R]|R+[^\"'/R])+" plain "${rest}")
        if(NOT plain STREQUAL "")
          string(APPEND code "${plain}")
          string(LENGTH "${plain}" skip)
          string(SUBSTRING "${rest}" ${skip} -1 rest)
          continue()
        endif()
        set(skip 1)
        if(rest MATCHES "^//")
          break()
        elseif(rest MATCHES "^/\\*")
          set(skip 2)
          set(state "block")
        elseif(rest MATCHES "^R\"([^ ()\\\\\t\n]*)\\(")
          set(raw_end ")${CMAKE_MATCH_1}\"")
          string(LENGTH "${CMAKE_MATCH_0}" skip)
          set(state "raw")
        elseif(rest MATCHES "^\"([^\"\\\\\n]|\\\\.)*\"")
          string(LENGTH "${CMAKE_MATCH_0}" skip)
          string(APPEND code "\"\"")
        elseif(rest MATCHES "^'([^'\\\\\n]|\\\\.)+'")
          # A character literal; a lone ' is a digit separator.
          string(LENGTH "${CMAKE_MATCH_0}" skip)
          string(APPEND code "''")
        else()
          # A slash, a lone quote, an R opening nothing: kept as it is.
          string(SUBSTRING "${rest}" 0 1 one)
          string(APPEND code "${one}")
        endif()
        string(SUBSTRING "${rest}" ${skip} -1 rest)
      endif()
    endwhile()
    if(code MATCHES "${reference_pattern}")
      string(STRIP "${code}" code)
      list(APPEND found "${number}:${code}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cc"
  "${SOURCE_DIR}/cli/*.h" "${SOURCE_DIR}/cli/*.cc"
  "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/*.cc"
  "${SOURCE_DIR}/bench/*.h" "${SOURCE_DIR}/bench/*.cc")
list(SORT sources)

set(problems "")
set(used_exceptions "")
foreach(file ${sources})
  list(FIND VESK_SIGNAL_SENDERS "${file}" sender)
  if(NOT sender EQUAL -1)
    continue()
  endif()
  file(READ "${SOURCE_DIR}/${file}" text)
  if(NOT text MATCHES "${quick_pattern}")
    continue()
  endif()
  code_lines("${text}" sends)
  if(sends)
    list(FIND VESK_SIGNAL_EXCEPTIONS "${file}" excepted)
    if(excepted EQUAL -1)
      foreach(send IN LISTS sends)
        string(APPEND problems "\n  ${file}:${send}")
      endforeach()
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
  message(FATAL_ERROR "Signals sent other than through core/base/send_signal "
    "(base::send_signal, send_group_signal, send_signal_through, queue_signal_to_self):${problems}")
endif()
list(LENGTH sources count)
message(STATUS "Signal sends: ${count} files send only through core/base/send_signal")
