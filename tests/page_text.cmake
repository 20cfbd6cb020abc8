# Text helpers shared by the page checks.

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
