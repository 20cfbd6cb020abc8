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
