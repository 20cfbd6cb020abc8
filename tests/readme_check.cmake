# Checks the README against the programs it describes.
#
#   cmake -DREADME=README.md -DMAIN=main.cpp -DNAME=<name> -DWORK=<dir> -P readme_check.cmake
#
# A README block is checked when the line right above it is a marker
#   <!-- checked by ctest: NAME KIND -->
# and KIND says what the block is:
#   replace, with  a pair: lines of main.cpp, and what NAME puts in their place
#   command        the shell command that builds and runs main.cpp
#   output         exactly what that run writes to standard output
#   report         lines that appear, in this order, in what it writes to
#                  standard error; a run with a report must fail
# NAME "main" is main.cpp as it stands. Every other NAME is main.cpp with its
# pairs applied, in order, built and run by its own command or main's.
# A run without a report must write nothing to standard error and exit 0.
#
# With NAME unset, checks instead that every text block of the README is
# marked, so that no output shown there goes unchecked.

cmake_minimum_required(VERSION 3.20)

file(READ "${README}" readme)
set(marker_prefix "<!-- checked by ctest: ")

# Looks, from offset `from` of the README on, for the marker of `name` and
# `kind` and the fenced block under it. Sets <out>_found, <out>_body (the
# block's lines, each with its line feed) and <out>_end (the offset just past
# the block).
function(find_block from name kind out)
  set(marker "${marker_prefix}${name} ${kind} -->\n```")
  string(SUBSTRING "${readme}" ${from} -1 rest)
  string(FIND "${rest}" "${marker}" at)
  if(at EQUAL -1)
    set(${out}_found FALSE PARENT_SCOPE)
    return()
  endif()
  # The block's lines start on the line after the opening fence and end at
  # the closing fence, a line of its own.
  string(LENGTH "${marker}" length)
  math(EXPR at "${from} + ${at} + ${length}")
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n" fence_end)
  math(EXPR at "${at} + ${fence_end} + 1")
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "\n${rest}" "\n```\n" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "README: the block for '${name} ${kind}' is not closed.")
  endif()
  string(SUBSTRING "${rest}" 0 ${close} body)
  math(EXPR end "${at} + ${close} + 4")
  set(${out}_found TRUE PARENT_SCOPE)
  set(${out}_body "${body}" PARENT_SCOPE)
  set(${out}_end ${end} PARENT_SCOPE)
endfunction()

if(NOT DEFINED NAME)
  set(rest "${readme}")
  while(TRUE)
    string(FIND "${rest}" "\n```text\n" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} before)
    if(NOT "\n${before}" MATCHES "\n${marker_prefix}[a-z-]+ (output|report) -->$")
      string(REGEX MATCH "[^\n]*$" line "${before}")
      message(FATAL_ERROR "README: the text block under \"${line}\" has no marker above it; "
                          "mark it so that ctest checks it.")
    endif()
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endwhile()
  message(STATUS "README: every text block is checked")
  return()
endif()

# main.cpp as NAME changes it.
file(READ "${MAIN}" program)
set(program "\n${program}")
set(from 0)
while(TRUE)
  find_block(${from} ${NAME} replace old)
  if(NOT old_found)
    break()
  endif()
  find_block(${old_end} ${NAME} with new)
  if(NOT new_found)
    message(FATAL_ERROR "README: '${NAME}' has a replace block with no with block after it.")
  endif()
  # Whole lines, found exactly once.
  string(FIND "${program}" "\n${old_body}" first)
  string(FIND "${program}" "\n${old_body}" last REVERSE)
  if(first EQUAL -1)
    message(FATAL_ERROR "README: '${NAME}' changes lines that main.cpp does not have:\n${old_body}")
  elseif(NOT first EQUAL last)
    message(FATAL_ERROR "README: '${NAME}' changes lines that main.cpp has more than once:\n${old_body}")
  endif()
  string(REPLACE "\n${old_body}" "\n${new_body}" program "${program}")
  set(from ${new_end})
endwhile()
string(SUBSTRING "${program}" 1 -1 program)

find_block(0 ${NAME} command command)
if(NOT command_found)
  find_block(0 main command command)
endif()
find_block(0 ${NAME} output expected)
find_block(0 ${NAME} report report)
if(NOT command_found OR NOT expected_found)
  message(FATAL_ERROR "README: no command or no output block for '${NAME}'.")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/main.cpp" "${program}")
execute_process(
  COMMAND sh -c "${command_body}"
  WORKING_DIRECTORY "${WORK}"
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE status
  TIMEOUT 20)

set(problems "")
if(NOT out STREQUAL expected_body)
  string(APPEND problems "Standard output differs from the README.\n"
         "README:\n${expected_body}\nProgram:\n${out}\n")
endif()
if(report_found)
  if(status EQUAL 0)
    string(APPEND problems "The run succeeded; the README says it fails.\n")
  endif()
  # Each line of the report, in order, somewhere in standard error.
  set(lines "${report_body}")
  set(search "${err}")
  while(NOT lines STREQUAL "")
    string(FIND "${lines}" "\n" eol)
    string(SUBSTRING "${lines}" 0 ${eol} line)
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${lines}" ${eol} -1 lines)
    string(FIND "${search}" "${line}" at)
    if(at EQUAL -1)
      string(APPEND problems "Standard error lacks the README's line: ${line}\n")
      break()
    endif()
    string(LENGTH "${line}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${search}" ${at} -1 search)
  endwhile()
else()
  if(NOT status EQUAL 0)
    string(APPEND problems "The run ended with status '${status}', not 0.\n")
  endif()
  if(NOT err STREQUAL "")
    string(APPEND problems "The run wrote to standard error, which the README does not show.\n")
  endif()
endif()

if(NOT problems STREQUAL "")
  # NOTICE prints the text as it is; FATAL_ERROR would reflow it.
  message(NOTICE "README, '${NAME}': ${command_body}${problems}"
                 "Standard error:\n${err}\nThe program built: ${WORK}/main.cpp\n")
  message(FATAL_ERROR "README, '${NAME}': the README and the program disagree")
endif()
message(STATUS "README, '${NAME}': the output matches")
