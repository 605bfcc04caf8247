# How a library target, a program and the link checks are declared. Used by
# Ostrel/CMakeLists.txt, bin/CMakeLists.txt and otwrapd/CMakeLists.txt.
#
#   ostrel_library(<target> COMPONENTS <name>... [DEPENDS <target>...])
#
# A component is named by its path below Ostrel/ without suffix ("Util/SysError",
# "PwCache/Find"): its header Ostrel/<name>.hpp and, when there is one, its
# source Ostrel/<name>.cpp belong to the target. DEPENDS lists every target
# whose components this one calls or whose headers it includes (Boost::json
# included); nothing is implied.
#
# Every library target gets a link check, <target>_linkcheck: an empty program
# that links all of the target's objects (--whole-archive) against only the
# declared dependencies. A call into a component that is not declared leaves
# an undefined symbol there and the build fails; a plain static archive would
# not notice, because the linker takes from an archive only what some program
# happens to need.

set(OSTREL_LINKCHECK_MAIN ${CMAKE_CURRENT_LIST_DIR}/LinkCheck.cpp)
set(OSTREL_NO_FRAME_REGISTRY ${CMAKE_CURRENT_LIST_DIR}/NoFrameRegistry.cpp)
set_property(GLOBAL PROPERTY OSTREL_CLAIMED_FILES "")

# Marks files as belonging to a target, for ostrel_check_claimed.
function(ostrel_claim)
  set_property(GLOBAL APPEND PROPERTY OSTREL_CLAIMED_FILES ${ARGN})
endfunction()

function(ostrel_linkcheck target)
  add_executable(${target}_linkcheck ${OSTREL_LINKCHECK_MAIN})
  target_link_libraries(${target}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  set_target_properties(${target}_linkcheck PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linkcheck)
endfunction()

function(ostrel_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "COMPONENTS;DEPENDS")
  set(sources)
  foreach(component ${ARG_COMPONENTS})
    set(base ${CMAKE_SOURCE_DIR}/Ostrel/${component})
    if(NOT EXISTS ${base}.hpp)
      message(FATAL_ERROR "${target}: component ${component} has no header Ostrel/${component}.hpp")
    endif()
    list(APPEND sources ${base}.hpp)
    if(EXISTS ${base}.cpp)
      list(APPEND sources ${base}.cpp)
    endif()
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  ostrel_claim(${sources})
  ostrel_linkcheck(${target})
endfunction()

# Fails the configure step when a source or header under dir (relative to the
# source tree) belongs to no target: a file dropped there is neither swallowed
# into a program nor silently left out.
function(ostrel_check_claimed dir)
  file(GLOB_RECURSE present CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
  get_property(claimed GLOBAL PROPERTY OSTREL_CLAIMED_FILES)
  set(strays)
  foreach(f ${present})
    if(NOT f IN_LIST claimed)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      list(APPEND strays ${rel})
    endif()
  endforeach()
  if(strays)
    list(JOIN strays "\n  " text)
    message(FATAL_ERROR "these files belong to no target; add them to the "
      "source list in ${dir}/CMakeLists.txt:\n  ${text}")
  endif()
endfunction()

# The link options every shipped program takes (the command, the daemon).
#
# Start-up cost decides the hand-over road: a static executable maps nothing
# at start. A program is static-pie unless it asks for FIXED_ADDRESS: it
# keeps address-space randomisation of its image, which a privileged server
# such as the daemon wants. The command asks for plain -static: it runs with
# nothing but its caller's own rights (the system crontab it hands over to
# carries its own set-group-id bit), so a randomised image protects no
# boundary, while relocating itself before main (about 4,000 relative
# relocations, writing 17 pages of its data) costs it 1.5-3% of a run on
# either road; docs/command.md has the figures. Two things make -static
# whole:
#   --eh-frame-hdr  the linker writes the unwind table (the driver leaves it
#                   out for -static);
#   --wrap=__register_frame_info, __deregister_frame_info
#                   the start file of a static link (crtbeginT.o) registers
#                   the frame descriptions with the unwinder, which then
#                   sorts every one of them at the first exception or
#                   backtrace of a run (about 4 ms); cmake/NoFrameRegistry.cpp
#                   turns the registration into nothing, so the unwinder
#                   finds frames through the table, as in a static-pie or a
#                   dynamic program.
# The sanitizer runtimes cannot be linked fully static.
#
# The program is linked by lld (-fuse-ld=lld), which can lay out the code
# in a given order: ORDER names a file of symbols, one a line (mangled), whose
# sections go first and together. The command's start-up and its two roads
# touch a few hundred functions spread over 1.6 MB of code, and each first
# touch of a 64 KiB stretch is a page fault; gathered, they fault 5 times
# instead of 22. scripts/hot-order writes such a file from the functions a
# run executes; a symbol no longer there is skipped, so a stale list only
# loses some of the gain.
#
# getpwnam_r and getpwuid_r in a static program need at run time the shared
# libraries of the glibc it was linked against (GNU ld warns about it; lld
# says nothing). They are reached only from Ostrel::PwCache's system lookup,
# which runs only when the process is unprivileged and nscd answers on its
# socket; glibc then asks nscd, which its static C library does without
# loading anything. Only if nscd fails in between would glibc load the NSS
# modules (libnss_files.so.2) of the installed glibc, which must then be the
# release the program was built with: build it on, or for, the glibc of the
# hosts it runs on. Every other account lookup reads /etc/passwd and
# /etc/shadow itself.
#
# Library code is compiled with one section per function (see the top-level
# CMakeLists.txt); --gc-sections drops every function the program cannot
# reach, so library surface that no program here calls is not linked into
# any. Pass -Wl,--print-gc-sections to see the list.
#
#   ostrel_program(<target> [FIXED_ADDRESS] [ORDER <file>])
function(ostrel_program target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "FIXED_ADDRESS" "ORDER" "")
  if(CMAKE_CXX_FLAGS MATCHES "fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  else()
    target_link_options(${target} PRIVATE -fuse-ld=lld)
    if(ARG_FIXED_ADDRESS)
      target_link_options(${target} PRIVATE -static -Wl,--eh-frame-hdr
        -Wl,--wrap=__register_frame_info -Wl,--wrap=__deregister_frame_info)
      target_sources(${target} PRIVATE ${OSTREL_NO_FRAME_REGISTRY})
    else()
      target_link_options(${target} PRIVATE -static-pie)
    endif()
    if(ARG_ORDER)
      target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${ARG_ORDER}
        -Wl,--no-warn-symbol-ordering)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_ORDER})
    endif()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
endfunction()
