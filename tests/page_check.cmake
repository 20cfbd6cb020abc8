# Checks a Markdown page of the lesson against the programs it describes.
#
#   cmake -DPAGE=<page.md> -DMAIN=main.cpp -DCXX=<compiler> -DNAME=<name> -DWORK=<dir>
#         [-DATTEMPT=<file.cpp>] -P page_check.cmake
#   cmake -DPAGE=<page.md> [-DPAGES=<every page>] -P page_check.cmake
#
# A block is checked when the line right above it is a marker
#   <!-- checked by ctest: NAME KIND -->
# and KIND says what the block is:
#   replace, with  a pair: lines of the program, and what NAME puts in their place
#   program        a whole program, which NAME starts from in place of main.cpp
#   command        the shell command that builds and runs NAME
#   output         exactly what that run writes to standard output, byte for byte
#   errors         exactly what it writes to standard error (without this
#                  block, or a report, it must write nothing there)
#   report         lines that appear, in this order, in what the run writes to
#                  standard error; a run with a report must fail
#   build-report   lines that appear, in this order, in what the build step
#                  writes; the build must fail, and nothing is run
# Two markers stand alone, with no block under them:
#   <!-- checked by ctest: NAME runs OTHER -->   NAME has the command of OTHER
#   <!-- checked by ctest: NAME after OTHER -->  NAME starts from the program
#       as OTHER leaves it; OTHER is a name on this page, or FILE:NAME for a
#       name on the page FILE, a path relative to this page
# A NAME is lower-case letters, digits and hyphens, starting with a letter.
# NAME "main" is main.cpp as it stands. Every other NAME is its starting
# program with its pairs applied, in order, built and run by its own
# command, the one it runs, or main's. A command's first step, up to the
# first "&&", is the build: it must succeed (unless there is a build
# report), and without a report it must print nothing. Every `g++` word in
# a command is replaced by CXX, the compiler the build was configured with.
# A run without a report must exit 0.
#
# With ATTEMPT set, the program is that file as it stands, in place of the
# page's program for NAME: a learner's answer, checked against the page's.
# The program that NAME starts from, and main.cpp, fail as they stand.
#
# With NAME unset, checks instead the page's markers and blocks: every
# marker is a whole line and follows the grammar above, and a block marker
# stands right above its block; a name has one block of each kind but its
# pairs, which alternate, and main takes no change; every text block is
# marked, so that no output shown goes unchecked; every block is used by a
# name with an output or a build report, on this page or, through "after",
# on one of PAGES; fences, <details> and <summary> are written in the one
# form that this checker and GitHub read alike, each <summary> followed by
# a blank line, without which the Markdown under it is not rendered; and,
# on a page in a folder named lesson, every output, errors, report and
# build-report block stands inside a <details> block, where it shows only
# when opened.
# CONTRIBUTING.md lists each rule with the case that holds it.

cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/page_text.cmake)

# A page named without a folder is in the current one.
get_filename_component(PAGE "${PAGE}" ABSOLUTE)
# How long a page's run may take, in seconds.
if(NOT DEFINED RUN_TIMEOUT)
  set(RUN_TIMEOUT 20)
endif()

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
  # The marker starts a line: the text before `from` is known to end in a
  # line feed, or `from` is 0.
  string(SUBSTRING "${${text_var}}" ${from} -1 rest)
  string(FIND "\n${rest}" "\n${marker}" at)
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

# The page that the FILE part of an "after", `file`, names from `page`: the
# path relative to the page's folder, or the page itself when it is empty.
function(page_of_after page file out)
  set(other "${page}")
  if(NOT file STREQUAL "")
    get_filename_component(dir "${page}" DIRECTORY)
    set(other "${dir}/${file}")
  endif()
  set(${out} "${other}" PARENT_SCOPE)
endfunction()

# The page and name that `name` on `page` starts after, in <out>_page and
# <out>_name; <out>_found says whether it starts after one at all.
function(starts_after page name out)
  read_page("${page}" text)
  string(REGEX MATCH "${marker_prefix}${name} after (([A-Za-z0-9_./-]+):)?(${marker_name}) -->"
         after "${text}")
  set(${out}_found FALSE PARENT_SCOPE)
  if(after)
    set(other_name "${CMAKE_MATCH_3}")
    page_of_after("${page}" "${CMAKE_MATCH_2}" other_page)
    set(${out}_found TRUE PARENT_SCOPE)
    set(${out}_page "${other_page}" PARENT_SCOPE)
    set(${out}_name "${other_name}" PARENT_SCOPE)
  endif()
endfunction()

# The program that `name` on `page` starts from, before its own pairs, in
# the variable `out`: the program of the name it starts after, its own
# program block, or main.cpp.
function(starting_program page name out)
  read_page("${page}" text)
  find_block(text 0 ${name} program own)
  starts_after("${page}" ${name} after)
  # The names on the way here, seen by the calls below: a name met twice
  # means the afters go round in a circle.
  get_filename_component(here "${page}" REALPATH)
  if("${here}:${name}" IN_LIST on_the_way)
    fail("${page}: the afters of '${name}' go round in a circle: ${on_the_way}")
  endif()
  list(APPEND on_the_way "${here}:${name}")
  if(after_found)
    if(own_found)
      fail("${page}: '${name}' starts after '${after_name}' and has a program of its own; give one.")
    endif()
    if(NOT EXISTS "${after_page}")
      fail("${page}: '${name}' starts after a page that does not exist: ${after_page}")
    endif()
    read_page("${after_page}" other_text)
    if(NOT other_text MATCHES "${marker_prefix}${after_name} (replace|program) -->")
      fail("${page}: '${name}' starts after '${after_name}', which changes nothing on ${after_page}")
    endif()
    changed_program("${after_page}" ${after_name} program)
  elseif(own_found)
    set(program "${own_body}")
  else()
    file(READ "${MAIN}" program)
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# The program as `name` on `page` leaves it, in the variable `out`: its
# starting program with its replace and with pairs applied, in order.
function(changed_program page name out)
  starting_program("${page}" ${name} program)
  read_page("${page}" text)
  set(changed "\n${program}")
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
      fail("${page}: '${name}' changes lines that its program does not have:\n${old_body}")
    elseif(NOT first EQUAL last)
      fail("${page}: '${name}' changes lines that its program has more than once:\n${old_body}")
    endif()
    string(REPLACE "\n${old_body}" "\n${new_body}" changed "${changed}")
    set(from ${new_end})
  endwhile()
  string(SUBSTRING "${changed}" 1 -1 changed)
  set(${out} "${changed}" PARENT_SCOPE)
endfunction()

# `command` with every `g++` word in it replaced by `cxx`: a g++ that starts
# a line or follows a space, a tab, a quote, a backquote or one of ; & | (
# and is followed by one of these but (, by a ), a < or >, a backslash, or
# the end of the command.
function(with_compiler command cxx out)
  # A line feed ahead, so that a g++ at the very start follows one too.
  set(command "\n${command}")
  # Twice over: a g++ right after another one shares its separator with it,
  # and a pass that matches the first takes the separator along. The
  # compiler goes in through a placeholder, so that a CXX that itself holds
  # a g++ word is not replaced again.
  foreach(pass 1 2)
    string(REGEX REPLACE "([\n\t ;&|(\"'`])g\\+\\+([\n\t ;&|)\"'`<>\\]|$)"
           "\\1@COMPILER@\\2" command "${command}")
  endforeach()
  string(REPLACE "@COMPILER@" "${cxx}" command "${command}")
  string(SUBSTRING "${command}" 1 -1 command)
  set(${out} "${command}" PARENT_SCOPE)
endfunction()

# The hex digits of each byte of the hex string `hex`, as a list.
function(hex_bytes hex out)
  string(REGEX MATCHALL ".." bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Line `number` (from 1) of the bytes `bytes`, readable: printable ASCII as
# it is, any other byte as \xNN; "(no such line)" past the last.
function(line_of bytes number out)
  set(line 1)
  set(text "")
  set(found FALSE)
  foreach(byte IN LISTS bytes)
    if(line EQUAL number)
      set(found TRUE)
      if(byte STREQUAL "0a")
        break()
      endif()
      math(EXPR code "0x${byte}")
      if(code GREATER_EQUAL 32 AND code LESS 127)
        string(ASCII ${code} char)
        string(APPEND text "${char}")
      else()
        string(APPEND text "\\x${byte}")
      endif()
    elseif(byte STREQUAL "0a")
      math(EXPR line "${line} + 1")
    endif()
  endforeach()
  if(NOT found)
    set(text "(no such line)")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Appends to the variable `problems_var` where the bytes written to `file`
# differ from `expected`, naming the stream as `what`: the first byte that
# differs, and its line as each side has it.
function(compare_stream what file expected problems_var)
  file(READ "${file}" got_hex HEX)
  string(HEX "${expected}" expected_hex)
  if(got_hex STREQUAL expected_hex)
    return()
  endif()
  hex_bytes("${expected_hex}" want)
  hex_bytes("${got_hex}" got)
  list(LENGTH want want_length)
  list(LENGTH got got_length)
  set(at 0)
  set(line 1)
  while(at LESS want_length AND at LESS got_length)
    list(GET want ${at} want_byte)
    list(GET got ${at} got_byte)
    if(NOT want_byte STREQUAL got_byte)
      break()
    endif()
    if(want_byte STREQUAL "0a")
      math(EXPR line "${line} + 1")
    endif()
    math(EXPR at "${at} + 1")
  endwhile()
  set(page_byte "nothing")
  set(program_byte "nothing")
  if(at LESS want_length)
    list(GET want ${at} page_byte)
    set(page_byte "0x${page_byte}")
  endif()
  if(at LESS got_length)
    list(GET got ${at} program_byte)
    set(program_byte "0x${program_byte}")
  endif()
  line_of("${want}" ${line} page_line)
  line_of("${got}" ${line} program_line)
  # The two lines one above the other, their labels padded to one width.
  set(page_label "${expected_by}:")
  set(program_label "${written_by}:")
  string(LENGTH "${page_label}" page_width)
  string(LENGTH "${program_label}" program_width)
  while(page_width LESS program_width)
    string(APPEND page_label " ")
    math(EXPR page_width "${page_width} + 1")
  endwhile()
  while(program_width LESS page_width)
    string(APPEND program_label " ")
    math(EXPR program_width "${program_width} + 1")
  endwhile()
  set(found "${${problems_var}}")
  # The bytes matter to a maintainer (a carriage return, a NUL); a learner
  # is shown the lines.
  if(DEFINED ATTEMPT)
    string(APPEND found "${what} differs from ${expected_by}, first on line ${line}:\n")
  else()
    string(APPEND found "${what} differs from ${expected_by}, first at byte ${at}, on line ${line}: "
           "${expected_by} has ${page_byte}, the program wrote ${program_byte}. Line ${line}:\n")
  endif()
  string(APPEND found "  ${page_label} ${page_line}\n" "  ${program_label} ${program_line}\n")
  set(${problems_var} "${found}" PARENT_SCOPE)
endfunction()

# Appends to the variable `problems_var` each line of `lines` that `text`
# lacks, in order: each must come after the one before it.
function(find_lines_in_order what lines text problems_var)
  set(found "${${problems_var}}")
  set(search "${text}")
  while(NOT lines STREQUAL "")
    split_first("${lines}" "\n" line lines more)
    string(FIND "${search}" "${line}" at)
    if(at EQUAL -1)
      string(FIND "${text}" "${line}" anywhere)
      if(anywhere EQUAL -1)
        string(APPEND found "${what} lacks the page's line: ${line}\n")
      else()
        string(APPEND found "${what} has the page's line, but not after the one above it: ${line}\n")
      endif()
      break()
    endif()
    string(LENGTH "${line}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${search}" ${at} -1 search)
  endwhile()
  set(${problems_var} "${found}" PARENT_SCOPE)
endfunction()

# Whether a name with an output or a build report, on some page of PAGES,
# starts after `name` on `page`.
function(started_after_elsewhere page name out)
  get_filename_component(target "${page}" REALPATH)
  set(${out} FALSE PARENT_SCOPE)
  foreach(other IN LISTS PAGES)
    read_page("${other}" text)
    string(REGEX MATCHALL "${marker_prefix}${marker_name} after [^ ]+ -->" afters "${text}")
    foreach(after IN LISTS afters)
      string(REGEX MATCH "^${marker_prefix}(${marker_name}) after (([A-Za-z0-9_./-]+):)?(${marker_name}) -->"
             parts "${after}")
      set(starter "${CMAKE_MATCH_1}")
      set(started "${CMAKE_MATCH_4}")
      page_of_after("${other}" "${CMAKE_MATCH_3}" started_page)
      get_filename_component(started_page "${started_page}" REALPATH)
      if(started STREQUAL name AND started_page STREQUAL target
         AND text MATCHES "${marker_prefix}${starter} (${answer_kind_pattern}) -->")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

# The page's markers and blocks, with NAME unset.
function(check_page)
  if(NOT DEFINED PAGES)
    set(PAGES "${PAGE}")
  endif()
  # The lesson's pages, in a folder named lesson, keep their answers folded.
  set(collapsed FALSE)
  if(PAGE MATCHES "/lesson/[^/]+$")
    set(collapsed TRUE)
  endif()
  set(fence_rule "a fence is a line of three backticks at the start of the line, alone "
                 "(for a picture or a measurement) or with the language of its block: cpp, "
                 "sh or text")
  # Reads the page line by line, keeping track of fences and <details>, and
  # of each name's markers in page order, in kinds_<name>.
  file(READ "${PAGE}" rest)
  if(rest MATCHES "\r")
    fail("${PAGE}: the page has carriage returns that end no line; save it with line feeds")
  endif()
  set(in_fence FALSE)
  set(in_details 0)
  set(last_text "")
  set(after_details FALSE)
  set(after_summary FALSE)
  set(pending "")       # a block marker, waiting for its block on the next line
  set(block "")         # the marker of the fenced block we are in, if any
  set(block_lines 0)
  set(number 0)
  set(names "")
  set(runs "")          # NAME>OTHER for each "NAME runs OTHER"
  while(NOT rest STREQUAL "")
    split_first("${rest}" "\n" line rest more)
    math(EXPR number "${number} + 1")
    set(where "${PAGE}:${number}")
    string(TOLOWER "${line}" lower)
    if(after_details AND NOT lower MATCHES "<summary")
      fail("${where}: a <details> line must be followed by its <summary> line")
    endif()
    set(after_details FALSE)
    if(after_summary AND NOT line STREQUAL "")
      fail("${where}: no blank line after <summary>, so what follows it "
           "would not be rendered as Markdown")
    endif()
    set(after_summary FALSE)
    if(NOT pending STREQUAL "" AND NOT line MATCHES "^ *(```|~~~)")
      fail("${where}: the marker '${pending}' stands above no block; "
           "its fenced block must start on the line right under it")
    endif()

    if(in_fence)
      if(line STREQUAL "```")
        set(in_fence FALSE)
        if(block MATCHES " (report|build-report)$" AND block_lines EQUAL 0)
          fail("${where}: the block of '${block}' is empty: give the lines it must find")
        endif()
        set(block "")
      elseif(line MATCHES "^ *```")
        fail("${where}: '${line}' is not a fence the checker reads: " ${fence_rule})
      else()
        math(EXPR block_lines "${block_lines} + 1")
      endif()
    elseif(line MATCHES "^ *(```|~~~)")
      if(NOT line MATCHES "^```(cpp|sh|text)?$")
        fail("${where}: '${line}' is not a fence the checker reads: " ${fence_rule})
      endif()
      set(in_fence TRUE)
      set(block "${pending}")
      set(block_lines 0)
      if(block MATCHES " (output|errors|report|build-report)$")
        if(collapsed AND in_details EQUAL 0)
          fail("${where}: an answer stands outside <details>, "
               "in view before the learner has predicted it")
        endif()
      elseif(line STREQUAL "```text")
        # Named by the last line of text above it, for the reader to find it.
        fail("${where}: the text block under \"${last_text}\" has no marker "
             "above it; mark it so that ctest checks it.")
      endif()
    elseif(line MATCHES "<!--" AND NOT line MATCHES "<!--.*-->")
      fail("${where}: a comment that goes on past its line: a comment stands on one line, "
           "so that nothing in it is taken for markup")
    elseif(line MATCHES "checked by ctest")
      if(NOT line MATCHES "^${marker_prefix}(.*) -->$")
        fail("${where}: '${line}' is not a marker: a marker is a line of its own, "
             "'${marker_prefix}' then what it says, then ' -->'")
      endif()
      set(says "${CMAKE_MATCH_1}")
      string(REGEX MATCH "^([^ ]*)" name "${says}")
      if(NOT name MATCHES "^${marker_name}$")
        fail("${where}: the marker '${says}' has the name '${name}': a name is "
             "lower-case letters, digits and hyphens, starting with a letter")
      endif()
      if(says MATCHES "^${name} (${block_kind_pattern})$")
        set(kind ${CMAKE_MATCH_1})
        set(pending "${says}")
      elseif(says MATCHES "^${name} runs (${marker_name})$")
        set(kind runs)
        list(APPEND runs "${name}>${CMAKE_MATCH_1}")
      elseif(says MATCHES "^${name} after (([A-Za-z0-9_./-]+):)?(${marker_name})$")
        set(kind after)
        set(other "${CMAKE_MATCH_3}")
        page_of_after("${PAGE}" "${CMAKE_MATCH_2}" other_page)
        get_filename_component(other_page "${other_page}" REALPATH)
        get_filename_component(this_page "${PAGE}" REALPATH)
        if(other STREQUAL name AND other_page STREQUAL this_page)
          fail("${where}: '${name}' starts after itself")
        endif()
      else()
        fail("${where}: the marker '${says}' says nothing the checker knows: after "
             "the name comes one of the kinds ${block_kinds}, or 'runs NAME', "
             "or 'after NAME' or 'after FILE:NAME'")
      endif()
      list(APPEND names ${name})
      list(APPEND kinds_${name} ${kind})
      if(kind MATCHES "^(replace|with|program|command|output|errors|report|build-report)$")
        # Taken at the next line, which must open its block.
        continue()
      endif()
    elseif(lower MATCHES "</?details")
      if(line STREQUAL "<details>")
        math(EXPR in_details "${in_details} + 1")
        set(after_details TRUE)
      elseif(line STREQUAL "</details>")
        if(in_details EQUAL 0)
          fail("${where}: this </details> closes no <details>")
        endif()
        math(EXPR in_details "${in_details} - 1")
      else()
        fail("${where}: <details> and </details> each stand alone on a line of their "
             "own; this line is '${line}'")
      endif()
    elseif(lower MATCHES "<summary")
      if(NOT line MATCHES "^<summary>.*</summary>$")
        fail("${where}: a <summary> line is <summary>, its text and </summary>, "
             "alone on the line")
      endif()
      set(after_summary TRUE)
    endif()
    set(pending "")
    if(NOT in_fence AND NOT line STREQUAL "" AND NOT line MATCHES "^(<!--|```)")
      string(STRIP "${line}" last_text)
    endif()
  endwhile()
  if(in_fence)
    fail("${PAGE}: a fenced block is not closed")
  endif()
  if(NOT in_details EQUAL 0)
    fail("${PAGE}: a <details> block is not closed")
  endif()

  # Each name's markers make sense together: one of each kind but the
  # pairs, which alternate, replace first; and main is main.cpp as it stands.
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    set(kinds "${kinds_${name}}")
    set(seen "")
    foreach(kind IN LISTS kinds)
      if(kind IN_LIST seen AND NOT kind MATCHES "^(replace|with)$")
        fail("${PAGE}: '${name}' has two ${kind} markers; a name has one of each at most")
      endif()
      list(APPEND seen ${kind})
    endforeach()
    set(open FALSE)
    foreach(kind IN LISTS kinds)
      if(kind STREQUAL "replace")
        if(open)
          fail("${PAGE}: a replace block of '${name}' has no with block after it")
        endif()
        set(open TRUE)
      elseif(kind STREQUAL "with")
        if(NOT open)
          fail("${PAGE}: a with block of '${name}' follows no replace block of its own")
        endif()
        set(open FALSE)
      endif()
    endforeach()
    if(open)
      fail("${PAGE}: a replace block of '${name}' has no with block after it")
    endif()
    if("runs" IN_LIST kinds AND "command" IN_LIST kinds)
      fail("${PAGE}: '${name}' has a command of its own and runs another's; give one")
    endif()
    if(name STREQUAL "main")
      foreach(kind IN ITEMS replace with program runs after)
        if(kind IN_LIST kinds)
          fail("${PAGE}: 'main' is main.cpp as it stands, and takes no ${kind} marker")
        endif()
      endforeach()
    endif()
  endforeach()

  # Every block is used by a test. A name's own blocks are, when it has an
  # output or a build report, or when a name starts after it; a command is
  # also used by the names with an answer that run it, and main's by every
  # name with an answer that has no command of its own.
  set(answered "")
  foreach(name IN LISTS names)
    foreach(kind IN LISTS answer_kinds)
      if(kind IN_LIST kinds_${name})
        list(APPEND answered ${name})
      endif()
    endforeach()
  endforeach()
  set(used_commands "")
  foreach(name IN LISTS answered)
    if(NOT "command" IN_LIST kinds_${name} AND NOT "runs" IN_LIST kinds_${name})
      list(APPEND used_commands main)
    endif()
  endforeach()
  foreach(pair IN LISTS runs)
    string(REPLACE ">" ";" pair "${pair}")
    list(GET pair 0 runner)
    list(GET pair 1 other)
    if(runner IN_LIST answered)
      list(APPEND used_commands ${other})
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(name IN_LIST answered)
      continue()
    endif()
    set(kinds "${kinds_${name}}")
    list(REMOVE_ITEM kinds command)
    if(kinds)
      started_after_elsewhere("${PAGE}" ${name} started)
      if(NOT started)
        list(REMOVE_DUPLICATES kinds)
        string(REPLACE ";" ", " kinds "${kinds}")
        fail("${PAGE}: '${name}' has ${kinds} markers, but no output or build report checks "
             "them, and no name starts after it: give it an output block, or remove them")
      endif()
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if("command" IN_LIST kinds_${name} AND NOT name IN_LIST answered
       AND NOT name IN_LIST used_commands)
      fail("${PAGE}: the command of '${name}' is used by no output or build report: "
           "give '${name}' an output block, or remove the command")
    endif()
  endforeach()
  message(STATUS "${PAGE}: every marker is used and every text block is checked")
endfunction()

if(NOT DEFINED NAME)
  check_page()
  return()
endif()

read_page("${PAGE}" page)
set(expected_by "the page")
set(written_by "the program")

# The program: the learner's attempt, or main.cpp as NAME changes it.
if(DEFINED ATTEMPT)
  set(expected_by "the model answer")
  set(written_by "your program")
  if(NOT EXISTS "${ATTEMPT}")
    fail("There is no ${ATTEMPT} to check.")
  endif()
  file(READ "${ATTEMPT}" program)
  starting_program("${PAGE}" ${NAME} start)
  file(READ "${MAIN}" original)
  # Compared without spaces, line ends and // comments, which change
  # nothing that the program does.
  foreach(version program start original)
    string(REGEX REPLACE "//[^\n]*" "" bare_${version} "${${version}}")
    string(REGEX REPLACE "[ \t\r\n]+" "" bare_${version} "${bare_${version}}")
  endforeach()
  if(bare_program STREQUAL bare_start)
    fail("${ATTEMPT} is the program that '${NAME}' starts from, unchanged but for spaces "
         "and comments: make your change first, then check it.")
  elseif(bare_program STREQUAL bare_original)
    fail("${ATTEMPT} is the original main.cpp, unchanged but for spaces and comments: "
         "start from the program that '${NAME}' gives, and make your change.")
  endif()
else()
  changed_program("${PAGE}" ${NAME} program)
endif()

find_block(page 0 ${NAME} command command)
if(NOT command_found)
  string(REGEX MATCH "${marker_prefix}${NAME} runs (${marker_name}) -->" runs "${page}")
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
find_block(page 0 ${NAME} build-report build_report)
if(NOT command_found)
  fail("${PAGE}: no command for '${NAME}', and no main command to fall back on.")
endif()
if(build_report_found)
  if(expected_found OR errors_found OR report_found)
    fail("${PAGE}: '${NAME}' has a build report and an output, errors or report block: "
         "a build that fails runs nothing, so give only the build report.")
  endif()
elseif(NOT expected_found)
  fail("${PAGE}: no output block for '${NAME}'.")
endif()
if(errors_found AND report_found)
  fail("${PAGE}: '${NAME}' has both an errors block and a report; give one.")
endif()

# The command with the configured compiler in place of g++, split into its
# build step and the rest.
string(STRIP "${command_body}" command)
# A compiler whose path holds a space or a shell's special character is
# quoted; a CXX that is no file's path is a command, such as "ccache g++".
if(DEFINED CXX)
  if(EXISTS "${CXX}" AND NOT CXX MATCHES "^[A-Za-z0-9_./+-]+$")
    set(CXX "'${CXX}'")
  endif()
  with_compiler("${command}" "${CXX}" command)
endif()
split_first("${command}" "&&" build run has_build)
if(NOT has_build)
  set(run "${command}")
  set(build "")
endif()
if(build_report_found AND build STREQUAL "")
  fail("${PAGE}: '${NAME}' has a build report, but its command has no build step before '&&'.")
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
  if(build_report_found)
    set(problems "")
    if(build_status EQUAL 0)
      string(APPEND problems "The build succeeded; ${expected_by} says it fails.\n")
    endif()
    find_lines_in_order("The build's output" "${build_report_body}" "${build_err}${build_out}"
                        problems)
    if(NOT problems STREQUAL "")
      message(NOTICE "${PAGE}, '${NAME}': ${build}\n${problems}"
                     "What the build printed:\n${build_err}${build_out}\n"
                     "The program built: ${WORK}/main.cpp\n")
      fail("${PAGE}, '${NAME}': ${expected_by} and the build disagree")
    endif()
    message(STATUS "${PAGE}, '${NAME}': the build fails as ${expected_by} says")
    return()
  endif()
  if(NOT build_status EQUAL 0)
    message(NOTICE "${PAGE}, '${NAME}': the build step failed with status '${build_status}':\n"
                   "  ${build}\nIts standard error:\n${build_err}${build_out}\n"
                   "The program it built: ${WORK}/main.cpp\n")
    fail("${PAGE}, '${NAME}': the command does not build")
  endif()
  if(NOT report_found AND NOT "${build_out}${build_err}" STREQUAL "")
    message(NOTICE "${PAGE}, '${NAME}': the build step printed what ${expected_by} does not show:\n"
                   "  ${build}\n${build_err}${build_out}\n")
    fail("${PAGE}, '${NAME}': the command builds with warnings, and ${expected_by} builds "
         "without any: mend what they point to")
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
  TIMEOUT ${RUN_TIMEOUT})
file(READ "${WORK}/stderr" err)

set(problems "")
if(NOT status MATCHES "^[0-9]+$")
  # Not an exit status: it did not end (a timeout), or could not start.
  string(APPEND problems "The run did not end as a program does: ${status} "
         "(the limit is ${RUN_TIMEOUT} s).\n")
endif()
compare_stream("Standard output" "${WORK}/stdout" "${expected_body}" problems)
if(report_found)
  if(status STREQUAL "0")
    string(APPEND problems "The run succeeded; ${expected_by} says it fails.\n")
  endif()
  find_lines_in_order("Standard error" "${report_body}" "${err}" problems)
else()
  if(status MATCHES "^[0-9]+$" AND NOT status EQUAL 0)
    string(APPEND problems "The run ended with status '${status}', not 0.\n")
  endif()
  if(errors_found)
    compare_stream("Standard error" "${WORK}/stderr" "${errors_body}" problems)
  else()
    file(SIZE "${WORK}/stderr" err_size)
    if(NOT err_size EQUAL 0)
      string(APPEND problems "The run wrote to standard error, which ${expected_by} does not show.\n")
    endif()
  endif()
endif()

if(NOT problems STREQUAL "")
  # Standard error as the run wrote it, but for a sanitizer report's shadow
  # bytes, a map of memory that nobody reads.
  set(shown_err "")
  if(NOT err STREQUAL "")
    string(FIND "${err}" "Shadow bytes around the buggy address:" shadow)
    if(shadow GREATER -1)
      string(SUBSTRING "${err}" 0 ${shadow} err)
      string(APPEND err "(the shadow bytes that follow are left out)\n")
    endif()
    set(shown_err "Standard error:\n${err}\n")
  endif()
  set(built "The program built: ${WORK}/main.cpp\n")
  if(DEFINED ATTEMPT)
    set(built "")
  endif()
  message(NOTICE "${PAGE}, '${NAME}': ${command}\n${problems}${shown_err}${built}")
  fail("${PAGE}, '${NAME}': ${expected_by} and ${written_by} disagree")
endif()
message(STATUS "${PAGE}, '${NAME}': the output matches ${expected_by}")
