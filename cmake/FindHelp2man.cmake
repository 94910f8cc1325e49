# help2man, which makes the package's man page from the help text. A find
# module, so that -DCMAKE_DISABLE_FIND_PACKAGE_Help2man=ON builds as where it
# is missing.
find_program(HELP2MAN_EXECUTABLE help2man)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Help2man REQUIRED_VARS HELP2MAN_EXECUTABLE)
mark_as_advanced(HELP2MAN_EXECUTABLE)
