# Checks that every link on a Markdown page leads somewhere:
#
#   cmake -DPAGE=<page.md> [-DROOT=<repository>] -P page_links.cmake
#
# A relative link must name a file or folder that exists, inside ROOT when
# it is given (GitHub shows nothing outside the repository), and a link to
# #anchor, on this page or on another Markdown page, must name one of that
# page's headings, made into an anchor as GitHub makes it: lower case, spaces
# as hyphens, other punctuation dropped, and -1, -2, ... after a repeat.
# Links with a scheme (https: and the like) are not followed. Code blocks
# and inline code are not read. Only inline links, [text](target), are
# read: the pages use no other kind.

cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/page_text.cmake)

# A page named without a folder is in the current one.
get_filename_component(PAGE "${PAGE}" ABSOLUTE)

# The text of `file` without its fenced blocks, one line each, in `out`.
function(read_prose file out)
  file(READ "${file}" text)
  set(prose "")
  set(in_fence FALSE)
  while(NOT text STREQUAL "")
    split_first("${text}" "\n" line text more)
    if(line MATCHES "^```")
      if(in_fence)
        set(in_fence FALSE)
      else()
        set(in_fence TRUE)
      endif()
    elseif(NOT in_fence)
      string(APPEND prose "${line}\n")
    endif()
  endwhile()
  set(${out} "${prose}" PARENT_SCOPE)
endfunction()

# The anchors of the headings of `file`, in `out`.
function(anchors_of file out)
  read_prose("${file}" prose)
  # Characters that no anchor keeps, and that a CMake list would trip on.
  string(REGEX REPLACE "[][;]" "" prose "${prose}")
  # One to six hashes: seven make no heading.
  string(REGEX MATCHALL "(^|\n)##?#?#?#?#? +[^\n]*" headings "${prose}")
  set(anchors "")
  foreach(heading IN LISTS headings)
    string(REGEX REPLACE "^\n?#+ +" "" anchor "${heading}")
    # A heading may close with hashes of its own, which are not its text.
    string(REGEX REPLACE " +#+ *$" "" anchor "${anchor}")
    string(TOLOWER "${anchor}" anchor)
    string(STRIP "${anchor}" anchor)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" anchor "${anchor}")
    string(REPLACE " " "-" anchor "${anchor}")
    set(unique "${anchor}")
    set(n 0)
    while("${unique}" IN_LIST anchors)
      math(EXPR n "${n} + 1")
      set(unique "${anchor}-${n}")
    endwhile()
    list(APPEND anchors "${unique}")
  endforeach()
  set(${out} "${anchors}" PARENT_SCOPE)
endfunction()

get_filename_component(dir "${PAGE}" DIRECTORY)
read_prose("${PAGE}" prose)
# Inline code holds no links. Each link's "](" becomes a mark of its own,
# and the brackets and semicolons left, which a CMake list would trip on, go.
string(REGEX REPLACE "`[^`\n]*`" "" prose "${prose}")
string(REPLACE "](" "\n@link(" prose "${prose}")
string(REGEX REPLACE "[][;]" "" prose "${prose}")
string(REGEX MATCHALL "\n@link\\([^)]*\\)" links "${prose}")
set(broken "")
set(count 0)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^\n@link\\((.*)\\)$" "\\1" target "${link}")
  # A title after the target, as in (page.md "title"), is not part of it.
  string(REGEX REPLACE " .*$" "" target "${target}")
  if(target MATCHES "^[a-z]+:")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  split_first("${target}" "#" path anchor has_anchor)
  if(path STREQUAL "")
    set(file "${PAGE}")
  else()
    set(file "${dir}/${path}")
  endif()
  if(DEFINED ROOT)
    get_filename_component(real "${file}" REALPATH)
    get_filename_component(root "${ROOT}" REALPATH)
    string(FIND "${real}/" "${root}/" inside)
  endif()
  if(NOT EXISTS "${file}")
    string(APPEND broken "  ${target}: no such file\n")
  elseif(DEFINED ROOT AND NOT inside EQUAL 0)
    string(APPEND broken "  ${target}: outside the repository\n")
  elseif(NOT anchor STREQUAL "")
    if(NOT file MATCHES "\\.md$")
      string(APPEND broken "  ${target}: an anchor in a page that is not Markdown\n")
    else()
      anchors_of("${file}" anchors)
      if(NOT anchor IN_LIST anchors)
        string(APPEND broken "  ${target}: no heading there makes the anchor #${anchor}\n")
      endif()
    endif()
  endif()
endforeach()

if(NOT broken STREQUAL "")
  message(NOTICE "${PAGE}: links that lead nowhere:\n${broken}")
  message(FATAL_ERROR "${PAGE}: a link is broken")
endif()
message(STATUS "${PAGE}: all ${count} relative links lead somewhere")
