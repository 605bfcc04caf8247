# The version is kept in VERSION only. Checks that the copies made from it
# agree: the newest debian/changelog entry (written by hand, so it can
# drift), and what each built program in PROGRAMS prints for --version.
# Run by ctest (Package.Version).
file(STRINGS "${VERSION_FILE}" version LIMIT_COUNT 1)
if(NOT version STREQUAL EXPECTED)
  message(FATAL_ERROR "${VERSION_FILE} says ${version}, the build was configured with ${EXPECTED}: reconfigure")
endif()

file(STRINGS "${CHANGELOG}" head LIMIT_COUNT 1)
if(NOT head MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: first line is not a changelog entry: ${head}")
endif()
# A native package: the Debian version is the release itself.
if(NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "${CHANGELOG}: newest entry is ${CMAKE_MATCH_1}, VERSION says ${version}")
endif()

foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${program}" --version RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${name} \\(ostrel-crontab\\) ${version}\n$")
    message(FATAL_ERROR "${program} --version: status ${rc}, printed \"${out}\" \"${err}\", "
                        "expected \"${name} (ostrel-crontab) ${version}\"")
  endif()
  message(STATUS "${program} --version: ${out}")
endforeach()
