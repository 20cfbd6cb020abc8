# Checks the README against the programs it describes.
#
#   cmake -DREADME=README.md -DMAIN=main.cpp -DCXX=<compiler> -DNAME=<name> -DWORK=<dir>
#         -P readme_check.cmake
#
# A README block is checked when the line right above it is a marker
#   <!-- checked by ctest: NAME KIND -->
# and KIND says what the block is:
#   replace, with  a pair: lines of main.cpp, and what NAME puts in their place
#   command        the shell command that builds and runs NAME
#   output         exactly what that run writes to standard output, byte for byte
#   report         lines that appear, in this order, in what the run writes to
#                  standard error; a run with a report must fail
# A marker with no block, <!-- checked by ctest: NAME runs OTHER -->, gives
# NAME the command of OTHER.
# NAME "main" is main.cpp as it stands. Every other NAME is main.cpp with its
# pairs applied, in order, built and run by its own command, the one it runs,
# or main's. A command's first step, up to the first "&&", is the build: it
# must succeed, and without a report it must print nothing. Every `g++` in a
# command is replaced by CXX, the compiler the build was configured with.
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

# The offset of the first byte where two hex strings differ, or -1.
function(first_difference a b out)
  string(LENGTH "${a}" a_length)
  string(LENGTH "${b}" b_length)
  set(at 0)
  while(at LESS a_length AND at LESS b_length)
    string(SUBSTRING "${a}" ${at} 2 a_byte)
    string(SUBSTRING "${b}" ${at} 2 b_byte)
    if(NOT a_byte STREQUAL b_byte)
      break()
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  if(at EQUAL a_length AND at EQUAL b_length)
    set(${out} -1 PARENT_SCOPE)
  else()
    math(EXPR at "${at} / 2")
    set(${out} ${at} PARENT_SCOPE)
  endif()
endfunction()

# The byte at `offset` of a hex string, as 0xNN, or "nothing" past its end.
function(byte_at hex offset out)
  math(EXPR at "${offset} * 2")
  string(LENGTH "${hex}" length)
  if(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    set(${out} "0x${byte}" PARENT_SCOPE)
  else()
    set(${out} "nothing" PARENT_SCOPE)
  endif()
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
      # Named by the last line of text above it, for the reader to find it.
      string(REGEX MATCH "[^\n]+\n*$" line "\n${before}")
      string(STRIP "${line}" line)
      message(NOTICE "README: the text block under \"${line}\" has no marker above it; "
                     "mark it so that ctest checks it.")
      message(FATAL_ERROR "README: a text block is not checked")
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
  string(REGEX MATCH "${marker_prefix}${NAME} runs ([a-z-]+) -->" runs "${readme}")
  if(runs)
    find_block(0 ${CMAKE_MATCH_1} command command)
    if(NOT command_found)
      message(FATAL_ERROR "README: '${NAME}' runs '${CMAKE_MATCH_1}', which has no command block.")
    endif()
  else()
    find_block(0 main command command)
  endif()
endif()
find_block(0 ${NAME} output expected)
find_block(0 ${NAME} report report)
if(NOT command_found OR NOT expected_found)
  message(FATAL_ERROR "README: no command or no output block for '${NAME}'.")
endif()

# The command with the configured compiler in place of g++, split into its
# build step and the rest.
string(STRIP "${command_body}" command)
if(DEFINED CXX)
  if(NOT CXX MATCHES "^[A-Za-z0-9_./+-]+$")
    set(CXX "'${CXX}'")
  endif()
  string(REGEX REPLACE "(^|[ ;&|(])g\\+\\+ " "\\1${CXX} " command "${command}")
endif()
string(FIND "${command}" "&&" split)
if(split EQUAL -1)
  set(build "")
  set(run "${command}")
else()
  string(SUBSTRING "${command}" 0 ${split} build)
  math(EXPR split "${split} + 2")
  string(SUBSTRING "${command}" ${split} -1 run)
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/main.cpp" "${program}")

# The sanitizers' behaviour is the README's, whatever options the user has set.
set(ENV{ASAN_OPTIONS} "detect_leaks=1")
unset(ENV{LSAN_OPTIONS})
unset(ENV{UBSAN_OPTIONS})

if(NOT build STREQUAL "")
  execute_process(
    COMMAND sh -c "${build}"
    WORKING_DIRECTORY "${WORK}"
    OUTPUT_VARIABLE build_out
    ERROR_VARIABLE build_err
    RESULT_VARIABLE build_status
    TIMEOUT 30)
  if(NOT build_status EQUAL 0)
    message(NOTICE "README, '${NAME}': the build step failed with status '${build_status}':\n"
                   "  ${build}\nIts standard error:\n${build_err}${build_out}\n"
                   "The program it built: ${WORK}/main.cpp\n")
    message(FATAL_ERROR "README, '${NAME}': the README's command does not build")
  endif()
  if(NOT report_found AND NOT "${build_out}${build_err}" STREQUAL "")
    message(NOTICE "README, '${NAME}': the build step printed what the README does not show:\n"
                   "  ${build}\n${build_err}${build_out}\n")
    message(FATAL_ERROR "README, '${NAME}': the README's command builds with warnings")
  endif()
endif()

# Standard output and standard error go to files, so that every byte is
# compared as written, carriage returns and NULs included.
execute_process(
  COMMAND sh -c "${run}"
  WORKING_DIRECTORY "${WORK}"
  OUTPUT_FILE "${WORK}/stdout"
  ERROR_FILE "${WORK}/stderr"
  RESULT_VARIABLE status
  TIMEOUT 20)
file(READ "${WORK}/stdout" out_hex HEX)
file(READ "${WORK}/stderr" err)
file(SIZE "${WORK}/stderr" err_size)
string(HEX "${expected_body}" expected_hex)

set(problems "")
if(NOT out_hex STREQUAL expected_hex)
  first_difference("${expected_hex}" "${out_hex}" at)
  byte_at("${expected_hex}" ${at} readme_byte)
  byte_at("${out_hex}" ${at} program_byte)
  file(READ "${WORK}/stdout" out)
  string(APPEND problems "Standard output differs from the README, first at byte ${at}: "
         "the README has ${readme_byte}, the program wrote ${program_byte}.\n"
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
  if(NOT err_size EQUAL 0)
    string(APPEND problems "The run wrote to standard error, which the README does not show.\n")
  endif()
endif()

if(NOT problems STREQUAL "")
  # NOTICE prints the text as it is; FATAL_ERROR would reflow it.
  message(NOTICE "README, '${NAME}': ${command}\n${problems}"
                 "Standard error:\n${err}\nThe program built: ${WORK}/main.cpp\n")
  message(FATAL_ERROR "README, '${NAME}': the README and the program disagree")
endif()
message(STATUS "README, '${NAME}': the output matches")
