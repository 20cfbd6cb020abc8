# What the page checks share: the grammar of a marker, and text helpers.

# A marker is an HTML comment on a line of its own:
#   <!-- checked by ctest: NAME KIND -->            above a fenced block
#   <!-- checked by ctest: NAME runs OTHER -->      alone
#   <!-- checked by ctest: NAME after [FILE:]OTHER -->  alone
# A NAME is lower-case letters, digits and hyphens, and starts with a letter.
set(marker_prefix "<!-- checked by ctest: ")
set(marker_name "[a-z][a-z0-9-]*")
set(block_kinds replace with program command output errors report build-report)
# The kinds whose block a name's test compares with what the run does; a
# name with one of these is a test of its own.
set(answer_kinds output build-report)
string(REPLACE ";" "|" block_kind_pattern "${block_kinds}")
string(REPLACE ";" "|" answer_kind_pattern "${answer_kinds}")

# Splits `text` at the first `separator`: <head> is what comes before it,
# <tail> what comes after, and <found> says whether it was there at all.
# Without it, <head> is the whole text and <tail> is empty.
function(split_first text separator head tail found)
  string(FIND "${text}" "${separator}" at)
  if(at EQUAL -1)
    set(${head} "${text}" PARENT_SCOPE)
    set(${tail} "" PARENT_SCOPE)
    set(${found} FALSE PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" 0 ${at} before)
  string(LENGTH "${separator}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${text}" ${at} -1 after)
  set(${head} "${before}" PARENT_SCOPE)
  set(${tail} "${after}" PARENT_SCOPE)
  set(${found} TRUE PARENT_SCOPE)
endfunction()

# The text of the page `file`, in `out`, as the checks read it for markers:
# a marker shown inside a fenced block is an example, not a marker, so there
# its "checked by ctest:" becomes "checked-by-ctest:", of the same length,
# which nothing takes for one. (The page check rejects a comment of several
# lines, the other place where a marker could hide.) A page whose last line
# has no line feed gets one.
function(read_page file out)
  # Each page is read once a run: the checks read some pages several times.
  get_filename_component(key "${file}" REALPATH)
  get_property(known GLOBAL PROPERTY "page_text:${key}" SET)
  if(known)
    get_property(text GLOBAL PROPERTY "page_text:${key}")
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" rest)
  if(NOT rest MATCHES "\n$")
    string(APPEND rest "\n")
  endif()
  # From fence to fence: the text up to an opening fence's line is kept as
  # it is, and the block's lines up to its closing fence are made safe.
  set(rest "\n${rest}")
  set(text "")
  while(TRUE)
    string(FIND "${rest}" "\n```" open)
    if(open EQUAL -1)
      string(APPEND text "${rest}")
      break()
    endif()
    math(EXPR open "${open} + 1")
    string(SUBSTRING "${rest}" 0 ${open} before)
    string(SUBSTRING "${rest}" ${open} -1 rest)
    string(FIND "${rest}" "\n" line_end)
    math(EXPR line_end "${line_end} + 1")
    string(SUBSTRING "${rest}" 0 ${line_end} fence)
    string(SUBSTRING "${rest}" ${line_end} -1 rest)
    string(FIND "\n${rest}" "\n```\n" close)
    if(close EQUAL -1)
      set(close 0)
      string(LENGTH "${rest}" close)
    endif()
    string(SUBSTRING "${rest}" 0 ${close} body)
    string(SUBSTRING "${rest}" ${close} -1 rest)
    string(REPLACE "checked by ctest:" "checked-by-ctest:" body "${body}")
    string(APPEND text "${before}${fence}${body}")
    # The closing fence, kept, so that it is not taken for an opening one.
    if(rest MATCHES "^```\n")
      string(APPEND text "```\n")
      string(SUBSTRING "${rest}" 4 -1 rest)
    endif()
  endwhile()
  string(SUBSTRING "${text}" 1 -1 text)
  set_property(GLOBAL PROPERTY "page_text:${key}" "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names on the page `file` that have an answer, an output or a build
# report, in page order, in `out`: the names that each make a test.
function(answer_names file out)
  read_page("${file}" text)
  string(REGEX MATCHALL "${marker_prefix}${marker_name} (${answer_kind_pattern}) -->" answers "${text}")
  set(names "")
  foreach(answer IN LISTS answers)
    string(REGEX REPLACE "^${marker_prefix}(${marker_name}) .*" "\\1" name "${answer}")
    list(APPEND names ${name})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
