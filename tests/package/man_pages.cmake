# Renders each man page in PAGES with groff's man macros and every warning
# on; any diagnostic fails the test. Run by ctest (Package.ManPages).
if(NOT PAGES)
  message(FATAL_ERROR "PAGES is not set")
endif()
find_program(GROFF groff)
if(NOT GROFF)
  message(STATUS "SKIPPED: groff is not installed (Debian package groff-base)")
  return()
endif()
foreach(page IN LISTS PAGES)
  # The terminal device is the one man(1) uses; -z formats without output.
  foreach(device utf8 ascii)
    execute_process(COMMAND "${GROFF}" -man -ww -z -T${device} "${page}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
      message(FATAL_ERROR "groff -man -ww -z -T${device} ${page}: status ${rc}\n${out}${err}")
    endif()
  endforeach()
  message(STATUS "${page}: no warnings")
endforeach()
