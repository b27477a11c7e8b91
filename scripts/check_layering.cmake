# Checks that the source folders depend on each other one way only: a folder may include
# its own headers and those of the folders before it in VESK_LAYERS, never a later one.
# Reads the `#include "core/..."` and `#include "cli/..."` lines of every library source
# and header under core/ and cli/ (tests are left out) and fails naming each file and
# include that points up.
#
#   cmake -DSOURCE_DIR=<repository> -P scripts/check_layering.cmake

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# Lowest first. A folder of core/ is named by its area (`core/cancel.h` is the area
# `cancel`); everything under cli/ is `cli`.
set(VESK_LAYERS
  base          # errors, text, time, hashes, JSON, the file-operations seam
  ui            # the front end's sink interface
  safety        # the command safety policy
  capabilities  # skill discovery
  cancel        # cancellation tokens
  async         # channels, one-shot replies, the blocking pool
  config        # the resolved settings
  session       # the session's files and records
  llm           # the model client and its stream events
  sse           # the streaming wire format, decoded into the model client's events, and
                # the OpenAI-compatible provider that reads it
  repair        # tool-call recovery from model text
  tools         # the tool framework and the tools
  sandbox       # the command sandbox: its launcher, mounts, holds, placeholders and the
                # git check
  guard         # error patterns over tool signals
  prompt        # system prompt and workflows
  resources     # resource handlers
  runtime       # session start-up, the session context, the handle, the runtime builder
  agent         # the turn engine and the orchestrator
  cli)          # the program

# Includes that still point up, each kept for a reason given beside it. An entry is
# "<file>|<included path>".
set(VESK_LAYER_EXCEPTIONS
  # The runtime builder is where the program is put together: it opens the session and
  # starts the orchestrator of the turn engine on it. Only its source reaches up; its
  # header, and everything the turn engine uses of the runtime, stay below.
  "core/runtime/builder.cc|core/agent/belief.h"
  "core/runtime/builder.cc|core/agent/orchestrator.h"
  # The host hook is shown the system prompt the session's first request will carry.
  "core/runtime/builder.cc|core/agent/prefix.h"
  "core/runtime/builder.cc|core/agent/turn_services.h")

function(vesk_layer_of path out)
  if(path MATCHES "^cli/")
    set(${out} cli PARENT_SCOPE)
  elseif(path MATCHES "^core/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^core/([^/.]+)\\.[a-z]+$")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cc"
  "${SOURCE_DIR}/cli/*.h" "${SOURCE_DIR}/cli/*.cc")
list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
list(SORT sources)

set(problems "")
set(used_exceptions "")
foreach(file ${sources})
  vesk_layer_of("${file}" layer)
  list(FIND VESK_LAYERS "${layer}" rank)
  if(rank EQUAL -1)
    string(APPEND problems "\n  ${file}: folder '${layer}' has no place in the layer order")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes
    REGEX "^[ \t]*#[ \t]*include[ \t]+\"(core|cli)/[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" target "${line}")
    vesk_layer_of("${target}" target_layer)
    list(FIND VESK_LAYERS "${target_layer}" target_rank)
    if(target_rank EQUAL -1)
      string(APPEND problems
        "\n  ${file}: includes \"${target}\", whose folder has no place in the layer order")
    elseif(target_rank GREATER rank)
      list(FIND VESK_LAYER_EXCEPTIONS "${file}|${target}" excepted)
      if(excepted EQUAL -1)
        string(APPEND problems "\n  ${file}: includes \"${target}\" "
          "(${layer} may not include the higher ${target_layer})")
      else()
        list(APPEND used_exceptions "${file}|${target}")
      endif()
    endif()
  endforeach()
endforeach()

# An exception whose include is gone must leave the list, so the list stays true.
foreach(entry ${VESK_LAYER_EXCEPTIONS})
  list(FIND used_exceptions "${entry}" seen)
  if(seen EQUAL -1)
    string(APPEND problems "\n  exception \"${entry}\" no longer occurs: remove it from the list")
  endif()
endforeach()

if(problems)
  list(JOIN VESK_LAYERS " < " order)
  message(FATAL_ERROR "Includes against the folder order (${order}):${problems}")
endif()
list(LENGTH sources count)
message(STATUS "Layering: ${count} files include only their own or lower folders")
