# Debian's hardening flags for the Release build, the package's among them:
# fortified libc calls, a strong stack protector, format checks and full
# RELRO with immediate binding, as dpkg-buildflags gives them (PIE is the
# compiler's default there). Optimisation and debug information stay the
# build type's. The sanitizer and fuzzing builds instrument on their own
# and keep none of it: fortify's checks hide what ASan would report.
option(QM_HARDENING "Debian's hardening flags (dpkg-buildflags) in the Release build" ON)

function(qm_debian_hardening)
  if(NOT QM_HARDENING OR QM_SANITIZE OR QM_FUZZ OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O.*|ffile-prefix-map=.*)$")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
    list(APPEND applied ${flags})
  endforeach()
  list(JOIN applied " " applied)
  message(STATUS "Debian hardening flags: ${applied}")
endfunction()
