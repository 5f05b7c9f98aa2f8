# The join codes' word list is data taken from the system at configure time:
# the EFF's short word list 2 (1,296 words, no two sharing their first three
# letters), as Debian's xkcdpass package ships it. Both sides of a join must
# hold the very same list, so its checksum is pinned; the words become
# word_list.inc, C string literals that join/words.cpp includes.
set(KORVEL_WORD_LIST "/usr/lib/python3/dist-packages/xkcdpass/static/eff-special"
    CACHE FILEPATH "The EFF short word list 2 (1,296 words): Debian's xkcdpass package ships it")
set(KORVEL_WORD_LIST_SHA256 "7aa57a4d3ecf6581729992bad9575bacdebf7c28378af2aec6a50f11aec326f5")

function(korvel_word_list target)
  if(NOT EXISTS "${KORVEL_WORD_LIST}")
    message(FATAL_ERROR "The join codes' word list ${KORVEL_WORD_LIST} is missing: "
                        "install Debian's xkcdpass package (scripts/deps.sh does)")
  endif()
  file(SHA256 "${KORVEL_WORD_LIST}" sum)
  if(NOT sum STREQUAL KORVEL_WORD_LIST_SHA256)
    message(FATAL_ERROR "${KORVEL_WORD_LIST} is not the EFF short word list 2 both sides of a join "
                        "must share (its SHA-256 is ${sum})")
  endif()
  file(STRINGS "${KORVEL_WORD_LIST}" words)
  # Letters only, since anything else in a typed code only separates words
  # ("yo-yo" is written "yoyo"), and in byte order for the lookups.
  set(letters "")
  foreach(w IN LISTS words)
    string(REGEX REPLACE "[^a-z]" "" w "${w}")
    list(APPEND letters "${w}")
  endforeach()
  list(SORT letters)
  set(out "")
  foreach(w IN LISTS letters)
    string(APPEND out "\"${w}\",\n")
  endforeach()
  set(dir "${CMAKE_BINARY_DIR}/generated/words")
  file(WRITE "${dir}/word_list.inc.new" "${out}")
  configure_file("${dir}/word_list.inc.new" "${dir}/word_list.inc" COPYONLY)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORVEL_WORD_LIST}")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
