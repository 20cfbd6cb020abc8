# Runs a check that must fail, and passes only when it does: with a status
# that is not 0, and with EXPECT, a regular expression, matching what it
# printed.
#
#   cmake -DEXPECT=<regex> -P expect_failure.cmake -- <command> <arguments>...
#
# A checker that printed the right words and still ended with status 0, or
# failed for another reason, fails this.

cmake_minimum_required(VERSION 3.20)

set(command "")
set(past_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(past_separator)
    # A semicolon inside an argument stays in it, rather than split it in two.
    string(REPLACE ";" "\\;" argument "${CMAKE_ARGV${i}}")
    list(APPEND command "${argument}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(past_separator TRUE)
  endif()
endforeach()
if(NOT command OR NOT DEFINED EXPECT)
  message(FATAL_ERROR "usage: cmake -DEXPECT=<regex> -P expect_failure.cmake -- <command>...")
endif()

execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(status EQUAL 0)
  message(FATAL_ERROR "The check passed; it must fail. It printed:\n${out}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "The check failed (status ${status}), but without the message\n"
                      "  ${EXPECT}\nIt printed:\n${out}")
endif()
message(STATUS "The check failed as it must, with status ${status} and the expected message.")
