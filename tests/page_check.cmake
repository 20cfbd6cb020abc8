# Checks a Markdown page of the lesson against the programs it describes.
#
#   cmake -DPAGE=<page.md> -DMAIN=main.cpp -DCXX=<compiler> -DNAME=<name> -DWORK=<dir>
#         -P page_check.cmake
#
# A block is checked when the line right above it is a marker
#   <!-- checked by ctest: NAME KIND -->
# and KIND says what the block is:
#   replace, with  a pair: lines of main.cpp, and what NAME puts in their place
#   command        the shell command that builds and runs NAME
#   output         exactly what that run writes to standard output, byte for byte
#   errors         exactly what it writes to standard error (without this
#                  block, or a report, it must write nothing there)
#   report         lines that appear, in this order, in what the run writes to
#                  standard error; a run with a report must fail
# Two markers stand alone, with no block under them:
#   <!-- checked by ctest: NAME runs OTHER -->   NAME has the command of OTHER
#   <!-- checked by ctest: NAME after OTHER -->  NAME starts from main.cpp as
#       OTHER changes it; OTHER is a name on this page, or FILE:NAME for a
#       name on the page FILE, a path relative to this page
# NAME "main" is main.cpp as it stands. Every other NAME is main.cpp with its
# pairs applied, in order, built and run by its own command, the one it runs,
# or main's. A command's first step, up to the first "&&", is the build: it
# must succeed, and without a report it must print nothing. Every `g++` in a
# command is replaced by CXX, the compiler the build was configured with.
# A run without a report must exit 0.
#
# With NAME unset, checks instead the page's blocks: every text block is
# marked, so that no output shown goes unchecked; every <summary> line is
# followed by a blank line, without which the Markdown under it is not
# rendered; and, with -DCOLLAPSED=ON, every output, errors and report block
# stands inside a <details> block, where it shows only when opened.

cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/page_text.cmake)

set(marker_prefix "<!-- checked by ctest: ")

# Stops the check with its arguments, joined, printed as they are:
# FATAL_ERROR alone would reflow them.
function(fail)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  message(NOTICE "${text}")
  message(FATAL_ERROR "${PAGE}: the check failed")
endfunction()

# Looks, in the text held by the variable `text_var`, from offset `from` on, for
# the marker of `name` and `kind` and the fenced block under it. Sets
# <out>_found, <out>_body (the block's lines, each with its line feed) and
# <out>_end (the offset just past the block).
function(find_block text_var from name kind out)
  set(marker "${marker_prefix}${name} ${kind} -->\n```")
  string(SUBSTRING "${${text_var}}" ${from} -1 rest)
  string(FIND "${rest}" "${marker}" at)
  if(at EQUAL -1)
    set(${out}_found FALSE PARENT_SCOPE)
    return()
  endif()
  # The block's lines start on the line after the opening fence and end at
  # the closing fence, a line of its own.
  string(LENGTH "${marker}" length)
  math(EXPR at "${from} + ${at} + ${length}")
  string(SUBSTRING "${${text_var}}" ${at} -1 rest)
  string(FIND "${rest}" "\n" fence_end)
  math(EXPR at "${at} + ${fence_end} + 1")
  string(SUBSTRING "${${text_var}}" ${at} -1 rest)
  string(FIND "\n${rest}" "\n```\n" close)
  if(close EQUAL -1)
    fail("${PAGE}: the block for '${name} ${kind}' is not closed.")
  endif()
  string(SUBSTRING "${rest}" 0 ${close} body)
  math(EXPR end "${at} + ${close} + 4")
  set(${out}_found TRUE PARENT_SCOPE)
  set(${out}_body "${body}" PARENT_SCOPE)
  set(${out}_end ${end} PARENT_SCOPE)
endfunction()

# Applies to the program held by the variable `program_var` the changes that
# `name` makes on `page`: first those of what it starts after, if anything,
# then its own replace and with pairs, in order.
function(apply_changes page name program_var)
  file(READ "${page}" text)
  string(REGEX MATCH "${marker_prefix}${name} after (([A-Za-z0-9_./-]+):)?([a-z-]+) -->" after "${text}")
  if(after)
    set(other ${CMAKE_MATCH_3})
    set(other_page "${page}")
    if(CMAKE_MATCH_2)
      get_filename_component(dir "${page}" DIRECTORY)
      set(other_page "${dir}/${CMAKE_MATCH_2}")
    endif()
    if(NOT EXISTS "${other_page}")
      fail("${page}: '${name}' starts after a page that does not exist: ${other_page}")
    endif()
    file(READ "${other_page}" other_text)
    if(NOT other_text MATCHES "${marker_prefix}${other} replace -->")
      fail("${page}: '${name}' starts after '${other}', which changes nothing on ${other_page}")
    endif()
    apply_changes("${other_page}" ${other} ${program_var})
  endif()

  set(changed "\n${${program_var}}")
  set(from 0)
  while(TRUE)
    find_block(text ${from} ${name} replace old)
    if(NOT old_found)
      break()
    endif()
    find_block(text ${old_end} ${name} with new)
    if(NOT new_found)
      fail("${page}: '${name}' has a replace block with no with block after it.")
    endif()
    # Whole lines, found exactly once.
    string(FIND "${changed}" "\n${old_body}" first)
    string(FIND "${changed}" "\n${old_body}" last REVERSE)
    if(first EQUAL -1)
      fail("${page}: '${name}' changes lines that main.cpp does not have:\n${old_body}")
    elseif(NOT first EQUAL last)
      fail("${page}: '${name}' changes lines that main.cpp has more than once:\n${old_body}")
    endif()
    string(REPLACE "\n${old_body}" "\n${new_body}" changed "${changed}")
    set(from ${new_end})
  endwhile()
  string(SUBSTRING "${changed}" 1 -1 changed)
  set(${program_var} "${changed}" PARENT_SCOPE)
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

# Appends to the variable `problems_var` where the bytes written to `file`
# differ from `expected`, naming the stream as `what`.
function(compare_stream what file expected problems_var)
  file(READ "${file}" got_hex HEX)
  string(HEX "${expected}" expected_hex)
  if(NOT got_hex STREQUAL expected_hex)
    first_difference("${expected_hex}" "${got_hex}" at)
    byte_at("${expected_hex}" ${at} page_byte)
    byte_at("${got_hex}" ${at} program_byte)
    file(READ "${file}" got)
    set(found "${${problems_var}}")
    string(APPEND found "${what} differs from the page, first at byte ${at}: "
           "the page has ${page_byte}, the program wrote ${program_byte}.\n"
           "Page:\n${expected}\nProgram:\n${got}\n")
    set(${problems_var} "${found}" PARENT_SCOPE)
  endif()
endfunction()

file(READ "${PAGE}" page)

if(NOT DEFINED NAME)
  # Reads the page line by line, keeping track of fences and <details>.
  set(rest "${page}")
  set(in_fence FALSE)
  set(in_details 0)
  set(previous "")
  set(last_text "")
  set(after_summary FALSE)
  set(number 0)
  while(NOT rest STREQUAL "")
    split_first("${rest}" "\n" line rest more)
    math(EXPR number "${number} + 1")
    if(after_summary AND NOT line STREQUAL "")
      fail("${PAGE}:${number}: no blank line after <summary>, so what follows it "
           "would not be rendered as Markdown")
    endif()
    set(after_summary FALSE)
    if(in_fence)
      if(line STREQUAL "```")
        set(in_fence FALSE)
      endif()
    elseif(line MATCHES "^```")
      set(in_fence TRUE)
      set(marked FALSE)
      if(previous MATCHES "^${marker_prefix}[a-z-]+ (output|errors|report) -->$")
        set(marked TRUE)
        if(COLLAPSED AND in_details EQUAL 0)
          fail("${PAGE}:${number}: an answer stands outside <details>, "
               "in view before the learner has predicted it")
        endif()
      endif()
      if(line STREQUAL "```text" AND NOT marked)
        # Named by the last line of text above it, for the reader to find it.
        fail("${PAGE}:${number}: the text block under \"${last_text}\" has no marker "
             "above it; mark it so that ctest checks it.")
      endif()
    else()
      if(line MATCHES "^<details>")
        math(EXPR in_details "${in_details} + 1")
      elseif(line MATCHES "^</details>")
        math(EXPR in_details "${in_details} - 1")
      endif()
      if(line MATCHES "</summary>$")
        set(after_summary TRUE)
      endif()
    endif()
    if(NOT in_fence AND NOT line STREQUAL "" AND NOT line MATCHES "^(<!--|```)")
      string(STRIP "${line}" last_text)
    endif()
    set(previous "${line}")
  endwhile()
  if(NOT in_details EQUAL 0)
    fail("${PAGE}: a <details> block is not closed")
  endif()
  message(STATUS "${PAGE}: every text block is checked")
  return()
endif()

# main.cpp as NAME changes it.
file(READ "${MAIN}" program)
apply_changes("${PAGE}" ${NAME} program)

find_block(page 0 ${NAME} command command)
if(NOT command_found)
  string(REGEX MATCH "${marker_prefix}${NAME} runs ([a-z-]+) -->" runs "${page}")
  if(runs)
    find_block(page 0 ${CMAKE_MATCH_1} command command)
    if(NOT command_found)
      fail("${PAGE}: '${NAME}' runs '${CMAKE_MATCH_1}', which has no command block.")
    endif()
  else()
    find_block(page 0 main command command)
  endif()
endif()
find_block(page 0 ${NAME} output expected)
find_block(page 0 ${NAME} errors errors)
find_block(page 0 ${NAME} report report)
if(NOT command_found OR NOT expected_found)
  fail("${PAGE}: no command or no output block for '${NAME}'.")
endif()
if(errors_found AND report_found)
  fail("${PAGE}: '${NAME}' has both an errors block and a report; give one.")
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
split_first("${command}" "&&" build run has_build)
if(NOT has_build)
  set(run "${command}")
  set(build "")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/main.cpp" "${program}")

# The sanitizers' behaviour is the page's, whatever options the user has set.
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
    message(NOTICE "${PAGE}, '${NAME}': the build step failed with status '${build_status}':\n"
                   "  ${build}\nIts standard error:\n${build_err}${build_out}\n"
                   "The program it built: ${WORK}/main.cpp\n")
    fail("${PAGE}, '${NAME}': the page's command does not build")
  endif()
  if(NOT report_found AND NOT "${build_out}${build_err}" STREQUAL "")
    message(NOTICE "${PAGE}, '${NAME}': the build step printed what the page does not show:\n"
                   "  ${build}\n${build_err}${build_out}\n")
    fail("${PAGE}, '${NAME}': the page's command builds with warnings")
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
file(READ "${WORK}/stderr" err)

set(problems "")
compare_stream("Standard output" "${WORK}/stdout" "${expected_body}" problems)
if(report_found)
  if(status EQUAL 0)
    string(APPEND problems "The run succeeded; the page says it fails.\n")
  endif()
  # Each line of the report, in order, somewhere in standard error.
  set(lines "${report_body}")
  set(search "${err}")
  while(NOT lines STREQUAL "")
    split_first("${lines}" "\n" line lines more)
    string(FIND "${search}" "${line}" at)
    if(at EQUAL -1)
      string(APPEND problems "Standard error lacks the page's line: ${line}\n")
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
  if(errors_found)
    compare_stream("Standard error" "${WORK}/stderr" "${errors_body}" problems)
  else()
    file(SIZE "${WORK}/stderr" err_size)
    if(NOT err_size EQUAL 0)
      string(APPEND problems "The run wrote to standard error, which the page does not show.\n")
    endif()
  endif()
endif()

if(NOT problems STREQUAL "")
  message(NOTICE "${PAGE}, '${NAME}': ${command}\n${problems}"
                 "Standard error:\n${err}\nThe program built: ${WORK}/main.cpp\n")
  fail("${PAGE}, '${NAME}': the page and the program disagree")
endif()
message(STATUS "${PAGE}, '${NAME}': the output matches")
