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
find_package(Qt5 COMPONENTS Widgets Network REQUIRED)
find_package(libwebsockets CONFIG REQUIRED)

# OpenCV core/imgproc/imgcodecs (the service's signature image). Debian's split packages ship no
# OpenCVConfig.cmake and no opencv4.pc, so the headers and libraries are found directly.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OPENCV_CORE_LIBRARY opencv_core)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc)
find_library(OPENCV_IMGCODECS_LIBRARY opencv_imgcodecs)
if(OPENCV_INCLUDE_DIR AND OPENCV_CORE_LIBRARY AND OPENCV_IMGPROC_LIBRARY AND OPENCV_IMGCODECS_LIBRARY
   AND NOT TARGET Inkwise::OpenCV)
  add_library(Inkwise::OpenCV INTERFACE IMPORTED)
  target_include_directories(Inkwise::OpenCV SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
  target_link_libraries(Inkwise::OpenCV INTERFACE
    ${OPENCV_IMGCODECS_LIBRARY} ${OPENCV_IMGPROC_LIBRARY} ${OPENCV_CORE_LIBRARY})
endif()
# Drawing only (core, imgproc), for the service: imgcodecs alone loads ~120 further shared
# libraries at start-up (GDAL, HDF5, ...), so the service encodes its JPEG images with libjpeg.
if(OPENCV_INCLUDE_DIR AND OPENCV_CORE_LIBRARY AND OPENCV_IMGPROC_LIBRARY AND NOT TARGET Inkwise::OpenCVDraw)
  add_library(Inkwise::OpenCVDraw INTERFACE IMPORTED)
  target_include_directories(Inkwise::OpenCVDraw SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
  target_link_libraries(Inkwise::OpenCVDraw INTERFACE ${OPENCV_IMGPROC_LIBRARY} ${OPENCV_CORE_LIBRARY})
endif()
find_package(JPEG REQUIRED)
# libpng: pictures for the pad's screen are decoded once before they are sent.
find_package(PNG REQUIRED)
