# The temporary folder of a test run (FOLDER, which every test gets as its
# TMPDIR).  MODE start empties it before the first test; MODE end, after the
# last, lists what the tests left there, removes it, and fails when there
# was anything, so that a test that leaves files behind shows by name.
if(MODE STREQUAL "start")
  file(REMOVE_RECURSE ${FOLDER})
  file(MAKE_DIRECTORY ${FOLDER})
  return()
endif()
file(GLOB left RELATIVE ${FOLDER} ${FOLDER}/* ${FOLDER}/.*)
list(REMOVE_ITEM left . ..)
file(REMOVE_RECURSE ${FOLDER})
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "the tests left in their temporary folder ${FOLDER}:\n  ${names}")
endif()
message(STATUS "the tests left nothing in their temporary folder")
