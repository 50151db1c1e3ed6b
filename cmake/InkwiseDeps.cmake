# Third-party packages, all from Debian.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(jsoncpp CONFIG REQUIRED)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
find_path(EASYLOGGINGPP_INCLUDE_DIR easylogging++.h REQUIRED)
find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
find_path(BOOST_INCLUDE_DIR boost/version.hpp REQUIRED)

# easylogging++ ships as a header and a source file; each deliverable compiles its own copy.
set(EASYLOGGINGPP_SOURCE ${EASYLOGGINGPP_INCLUDE_DIR}/easylogging++.cc)
set(EASYLOGGINGPP_DEFINES ELPP_THREAD_SAFE ELPP_NO_DEFAULT_LOG_FILE ELPP_NO_CHECK_MACROS
    ELPP_DISABLE_DEFAULT_CRASH_HANDLING)
find_package(Qt5 COMPONENTS Widgets REQUIRED)
find_package(libwebsockets CONFIG REQUIRED)
