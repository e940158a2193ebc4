# Fails unless the dynamic symbol table of LIBRARY defines exactly the eight
# functions of the public interface.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
set(expected
  qkGifCloseReadFile qkGifCloseWriteFile qkGifOpenReadFile qkGifOpenWriteFile
  qkGifReadFile qkGifWriteFile qkLZWCompress qkLZWDecompress)
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    # Absolute symbols such as version nodes carry no code or data.
    if(type STREQUAL "A")
      continue()
    endif()
    if(NOT type STREQUAL "T")
      message(FATAL_ERROR "unexpected exported ${type} symbol: ${name}")
    endif()
    list(APPEND found "${name}")
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported functions: ${found}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${found}")
