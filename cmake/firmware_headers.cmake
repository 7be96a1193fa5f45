# The firmware's include folders (firmware_include_dirs.txt) as FIRMWARE_INCLUDE_DIRS and
# as the interface target firmware_headers, for the ARM tree and the host tree alike.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/firmware_include_dirs.txt FIRMWARE_INCLUDE_RELATIVE REGEX "^[^#]")
set(FIRMWARE_INCLUDE_DIRS)
foreach(dir IN LISTS FIRMWARE_INCLUDE_RELATIVE)
  list(APPEND FIRMWARE_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/${dir})
endforeach()
add_library(firmware_headers INTERFACE)
target_include_directories(firmware_headers INTERFACE ${FIRMWARE_INCLUDE_DIRS})
