# The release version and everything `cmake --install` puts on a system.
# Included once from the top CMakeLists.txt, right after project(): the
# version header must be on the include path before any target is defined,
# while the install rules name targets defined later, so they are deferred to
# the end of the top directory.
#
# One source of the version: the top-level VERSION file. It becomes
# Ostrel/Version.hpp in the build tree (--version of both programs and the
# version `crontab --bincheck` expects), is installed as the run-time tree's
# version file, and debian/changelog is checked against it by a test.
#
# Layout under the prefix (both packages use /usr; the RPM's units go to
# /usr/lib/systemd/system, -DOSTREL_SYSTEMD_UNIT_DIR in rpm/ostrel-crontab.rpmbuild):
#   lib/ostrel/bin/vorrel_crontab   the command; /usr/bin/crontab links here
#                                   only in the package (OSTREL_RELINK_SYSTEM_CRONTAB)
#   sbin/otwrapd                    the daemon
#   share/man/man1/crontab.1, share/man/man8/otwrapd.8
#   share/ostrel/VERSION            the run-time tree's version file
#   lib/tmpfiles.d/ostrel-crontab.conf
#                                   makes /usr/local/ostrel/VERSION a link to
#                                   it at boot and at package installation: a
#                                   package installs nothing under /usr/local
#   OSTREL_SYSTEMD_UNIT_DIR         otwrapd.socket, otwrapd.service
include_guard(GLOBAL)
include(GNUInstallDirs)

set(OSTREL_TOP "${CMAKE_CURRENT_LIST_DIR}/..")
set(OSTREL_PACKAGE ostrel-crontab)
file(STRINGS "${OSTREL_TOP}/VERSION" OSTREL_VERSION LIMIT_COUNT 1)
if(NOT OSTREL_VERSION MATCHES "^[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION: the first line must be a version number such as 5.042, not \"${OSTREL_VERSION}\"")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_TOP}/VERSION")
configure_file("${CMAKE_CURRENT_LIST_DIR}/Version.hpp.in"
               "${CMAKE_CURRENT_BINARY_DIR}/generated/Ostrel/Version.hpp" @ONLY)
include_directories("${CMAKE_CURRENT_BINARY_DIR}/generated")

# Debian 12 keeps the units of its packages in /lib/systemd/system; any
# other prefix gets its own lib/systemd/system, which systemd also reads for
# /usr/local. -DOSTREL_SYSTEMD_UNIT_DIR=... chooses another; otherwise it
# follows the prefix of each configure run.
if(NOT DEFINED OSTREL_SYSTEMD_UNIT_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(OSTREL_SYSTEMD_UNIT_DIR "/lib/systemd/system")
  else()
    set(OSTREL_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
endif()
option(OSTREL_RELINK_SYSTEM_CRONTAB
  "Install /usr/bin/crontab as a link to the command: only for a package that diverts the system crontab first" OFF)

# The system crontab the installed units are made for: Debian's cron
# (setgid crontab, spool /var/spool/cron/crontabs) or cronie, the RHEL
# family's (set-user-ID root, spool /var/spool/cron; the RPM). The daemon
# finds out by itself which one it drives; the service's sandbox has to be
# cut for it beforehand: the spool it may write and whether it keeps
# CAP_CHOWN. -DOSTREL_SYSTEM_CRONTAB_KIND=cronie chooses cronie's.
set(OSTREL_SYSTEM_CRONTAB_KIND "debian" CACHE STRING "The system crontab the systemd units are made for: debian or cronie")
set_property(CACHE OSTREL_SYSTEM_CRONTAB_KIND PROPERTY STRINGS debian cronie)
if(OSTREL_SYSTEM_CRONTAB_KIND STREQUAL "debian")
  set(OSTREL_SYSTEM_CRONTAB_SPOOL "/var/spool/cron/crontabs")
  set(OSTREL_UNIT_CRONTAB_PRIVILEGE "setgid crontab")
  set(OSTREL_UNIT_CRONTAB_BIT "setgid")
  set(OSTREL_UNIT_SPOOL_WRITER "as the caller, through its setgid group")
  set(OSTREL_UNIT_CHOWN_WHY "")
  set(OSTREL_UNIT_EXTRA_CAPABILITIES "")
elseif(OSTREL_SYSTEM_CRONTAB_KIND STREQUAL "cronie")
  set(OSTREL_SYSTEM_CRONTAB_SPOOL "/var/spool/cron")
  set(OSTREL_UNIT_CRONTAB_PRIVILEGE "cronie's, set-user-ID root")
  set(OSTREL_UNIT_CRONTAB_BIT "set-user-ID")
  set(OSTREL_UNIT_SPOOL_WRITER "as root, for the caller; the directory is root's alone")
  set(OSTREL_UNIT_CHOWN_WHY "
# One more for cronie's crontab, CAP_CHOWN: set-user-ID root, it writes the
# new spool file as root and gives it to its user with fchown(2), which
# fails without it (\"fchown: Operation not permitted\", nothing
# installed). Debian's crontab, setgid crontab, writes the file as the
# caller and needs none.")
  set(OSTREL_UNIT_EXTRA_CAPABILITIES " CAP_CHOWN")
else()
  message(FATAL_ERROR "OSTREL_SYSTEM_CRONTAB_KIND must be debian or cronie, not \"${OSTREL_SYSTEM_CRONTAB_KIND}\"")
endif()

set(OSTREL_COMMAND_DIR "lib/ostrel/bin")
set(OSTREL_COMMAND_NAME "vorrel_crontab")
set(OSTREL_DAEMON_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/otwrapd")
set(OSTREL_VERSION_FILE "${CMAKE_INSTALL_FULL_DATADIR}/ostrel/VERSION")
# The units and the tmpfiles rule name installed paths, so they are made for
# the prefix at hand.
set(_ostrel_dist "${CMAKE_CURRENT_BINARY_DIR}/dist")
foreach(_f systemd/otwrapd.socket systemd/otwrapd.service tmpfiles/ostrel-crontab.conf)
  configure_file("${OSTREL_TOP}/dist/${_f}.in" "${_ostrel_dist}/${_f}" @ONLY)
endforeach()

# ctest's targets exist only when testing is enabled while the directory is
# read, not in a deferred call.
if(NOT OSTREL_FUZZ)
  enable_testing()
endif()

function(_ostrel_install_rules)
  install(PROGRAMS "$<TARGET_FILE:crontab>" DESTINATION "${OSTREL_COMMAND_DIR}" RENAME "${OSTREL_COMMAND_NAME}")
  install(TARGETS otwrapd RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
  install(FILES "${_ostrel_dist}/systemd/otwrapd.socket" "${_ostrel_dist}/systemd/otwrapd.service"
          DESTINATION "${OSTREL_SYSTEMD_UNIT_DIR}")
  install(FILES "${_ostrel_dist}/tmpfiles/ostrel-crontab.conf" DESTINATION "lib/tmpfiles.d")
  install(FILES "${OSTREL_TOP}/docs/crontab.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${OSTREL_TOP}/docs/otwrapd.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
  install(FILES "${OSTREL_TOP}/VERSION" DESTINATION "${CMAKE_INSTALL_DATADIR}/ostrel")

  if(OSTREL_RELINK_SYSTEM_CRONTAB)
    # The command finds the system crontab beside /usr/bin/crontab, so the
    # link only makes sense there. It is relative, as Debian wants links
    # within /usr, and still contains "/vorrel_", which is how the command
    # and the daemon recognise it.
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      message(FATAL_ERROR "OSTREL_RELINK_SYSTEM_CRONTAB needs CMAKE_INSTALL_PREFIX=/usr")
    endif()
    install(CODE "
      set(_link \"\$ENV{DESTDIR}/usr/bin/crontab\")
      # Into a live system only over a link: a real crontab there is the
      # system's program, which must be diverted (moved aside) first.
      if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND EXISTS \"\${_link}\" AND NOT IS_SYMLINK \"\${_link}\")
        message(FATAL_ERROR \"\${_link} is the system crontab: divert it first (see README, Installing)\")
      endif()
      message(STATUS \"Installing: \${_link} -> ../${OSTREL_COMMAND_DIR}/${OSTREL_COMMAND_NAME}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
      file(REMOVE \"\${_link}\")
      file(CREATE_LINK \"../${OSTREL_COMMAND_DIR}/${OSTREL_COMMAND_NAME}\" \"\${_link}\" SYMBOLIC)")
  endif()

  if(NOT OSTREL_FUZZ)
    # Checks of what gets installed; cheap, so they run in every test build
    # and in the package build (where the unit tests are not built).
    add_test(NAME Package.ManPages
             COMMAND "${CMAKE_COMMAND}" "-DPAGES=${OSTREL_TOP}/docs/crontab.1;${OSTREL_TOP}/docs/otwrapd.8"
                     -P "${OSTREL_TOP}/tests/package/man_pages.cmake")
    add_test(NAME Package.Version
             COMMAND "${CMAKE_COMMAND}" "-DVERSION_FILE=${OSTREL_TOP}/VERSION"
                     "-DCHANGELOG=${OSTREL_TOP}/debian/changelog" "-DEXPECTED=${OSTREL_VERSION}"
                     "-DPROGRAMS=$<TARGET_FILE:crontab>;$<TARGET_FILE:otwrapd>"
                     -P "${OSTREL_TOP}/tests/package/version.cmake")
    set_tests_properties(Package.ManPages Package.Version PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: ")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" CALL _ostrel_install_rules)
