# Checks a learner's answer to an exercise of the lesson against its model
# answer, with the page checker that the tests use:
#
#   cmake -P tests/check_answer.cmake NAME [FILE]
#
# NAME is the name that the exercise gives; FILE is the program to check,
# main.cpp at the top of the checkout when none is given. The program is
# built and run with the exercise's command, with the compiler named in CXX
# or else g++, and passes when what it prints, and the checker's verdict,
# are the model answer's. The exercise's own starting point, unchanged, does
# not pass.
#
# The original main.cpp, which some exercises start from, is main.cpp.orig
# (as the lesson has the learner keep it); else, when the checkout is a git
# repository of its own, main.cpp as the repository it was cloned from has
# it, or as its last commit has it; else main.cpp itself when FILE is
# another file. -DMAIN=<file> names it instead, -DWORK=<dir> the folder to
# build in, which is emptied first (build-answer/NAME by default), and
# -DTOP=<dir> the checkout (the folder above this script's).

cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/page_text.cmake)
if(DEFINED TOP)
  get_filename_component(top "${TOP}" ABSOLUTE)
else()
  get_filename_component(top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(page "${top}/lesson/exercises.md")

# What follows the script on the command line: NAME, then FILE.
set(args "")
set(script_at -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR script_at "${i} + 1")
  elseif(script_at GREATER -1 AND i GREATER script_at AND NOT CMAKE_ARGV${i} STREQUAL "--")
    list(APPEND args "${CMAKE_ARGV${i}}")
  endif()
endforeach()
list(LENGTH args count)

# The names that have a model answer (an output or a build report), and
# those of them that the page offers for checking, which are the ones listed
# to a learner: the others would tell what comes later.
answer_names("${page}" names)
read_page("${page}" text)
string(REGEX MATCHALL "tests/check_answer.cmake ${marker_name}" offers "${text}")
string(REPLACE "tests/check_answer.cmake " "" offers "${offers}")
set(offered "")
foreach(name IN LISTS names)
  if(name IN_LIST offers)
    list(APPEND offered ${name})
  endif()
endforeach()
string(REPLACE ";" ", " known "${offered}")

if(count LESS 1 OR count GREATER 2)
  message(NOTICE "Give the exercise's name, and the file to check if it is not main.cpp:\n"
                 "  cmake -P tests/check_answer.cmake NAME [FILE]\nThe names: ${known}")
  message(FATAL_ERROR "No exercise named.")
endif()
list(GET args 0 NAME)
if(NOT NAME IN_LIST names)
  message(NOTICE "lesson/exercises.md has no model answer named '${NAME}'.\nThe names: ${known}")
  message(FATAL_ERROR "No model answer named '${NAME}'.")
endif()
set(attempt "${top}/main.cpp")
if(count EQUAL 2)
  list(GET args 1 attempt)
  get_filename_component(attempt "${attempt}" ABSOLUTE)
endif()
if(NOT EXISTS "${attempt}")
  message(FATAL_ERROR "There is no file ${attempt} to check.")
endif()

if(NOT DEFINED WORK)
  set(WORK "${top}/build-answer/${NAME}")
endif()
file(MAKE_DIRECTORY "${WORK}")

# The original main.cpp, for the exercises that start from it.
if(NOT DEFINED MAIN AND EXISTS "${top}/main.cpp.orig")
  set(MAIN "${top}/main.cpp.orig")
endif()
if(NOT DEFINED MAIN)
  # Only a checkout that is a repository of its own, not a folder inside
  # another one.
  execute_process(COMMAND git rev-parse --show-toplevel WORKING_DIRECTORY "${top}"
    OUTPUT_VARIABLE repository OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_git ERROR_QUIET)
  if(NOT no_git)
    get_filename_component(repository "${repository}" REALPATH)
    get_filename_component(real_top "${top}" REALPATH)
  endif()
  if(NOT no_git AND repository STREQUAL real_top)
    foreach(commit IN ITEMS origin/HEAD HEAD)
      execute_process(COMMAND git show ${commit}:main.cpp WORKING_DIRECTORY "${top}"
        OUTPUT_FILE "${WORK}.original-main.cpp" RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed)
        set(MAIN "${WORK}.original-main.cpp")
        set(original_from "${commit}")
        break()
      endif()
    endforeach()
  endif()
endif()
if(NOT DEFINED MAIN)
  if(NOT attempt STREQUAL "${top}/main.cpp")
    set(MAIN "${top}/main.cpp")
  else()
    message(FATAL_ERROR "The check needs the original main.cpp, and found no main.cpp.orig "
                        "and no git checkout to take it from: keep a copy as the lesson's "
                        "Before you start says, then check again.")
  endif()
endif()

set(CXX "$ENV{CXX}")
if(CXX STREQUAL "")
  set(CXX g++)
endif()

file(RELATIVE_PATH shown "${top}" "${attempt}")
if(shown MATCHES "^\\.\\.")
  set(shown "${attempt}")
endif()
message(STATUS "Checking ${shown} against the model answer '${NAME}', with ${CXX}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DMAIN=${MAIN} -DCXX=${CXX} -DNAME=${NAME}
          -DWORK=${WORK} -DATTEMPT=${attempt} -P ${CMAKE_CURRENT_LIST_DIR}/page_check.cmake
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)

# The checker's findings, without CMake's own account of where it stopped.
string(FIND "${report}" "CMake Error at" trailer)
if(trailer GREATER -1)
  string(SUBSTRING "${report}" 0 ${trailer} report)
endif()
string(REPLACE "${top}/" "" report "${report}")
if(status EQUAL 0)
  message(STATUS "Yes: what ${shown} prints, and what the checker reports, match the model "
                 "answer '${NAME}'. Read your code against the model answer too.")
  return()
endif()
message(NOTICE "${report}")
if(DEFINED original_from AND report MATCHES "unchanged")
  message(NOTICE "(The original main.cpp was taken from git, as ${original_from} has it. If "
                 "you have committed your answer there, keep the original as main.cpp.orig, "
                 "and check again.)")
endif()
set(verdict "Not yet: ${shown} does not pass the check of '${NAME}'; what is printed above says why.")
# The check fails with a status that is not 0. From CMake 3.29 that needs no
# error; before it, CMake adds a "CMake Error" line of its own.
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
  message(NOTICE "${verdict}")
  cmake_language(EXIT 1)
endif()
message(FATAL_ERROR "${verdict}")
