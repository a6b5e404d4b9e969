# Debian's OpenCV packages ship no CMake configuration. This finds core and imgproc and offers
# OpenCV::core and OpenCV::imgproc, with the headers as SYSTEM.

find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCV_CORE_LIBRARY opencv_core)
find_library(OpenCV_IMGPROC_LIBRARY opencv_imgproc)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV REQUIRED_VARS OpenCV_INCLUDE_DIR OpenCV_CORE_LIBRARY OpenCV_IMGPROC_LIBRARY)

if(OpenCV_FOUND AND NOT TARGET OpenCV::core)
  add_library(OpenCV::core UNKNOWN IMPORTED)
  set_target_properties(OpenCV::core PROPERTIES IMPORTED_LOCATION ${OpenCV_CORE_LIBRARY})
  target_include_directories(OpenCV::core SYSTEM INTERFACE ${OpenCV_INCLUDE_DIR})
  add_library(OpenCV::imgproc UNKNOWN IMPORTED)
  set_target_properties(OpenCV::imgproc PROPERTIES IMPORTED_LOCATION ${OpenCV_IMGPROC_LIBRARY})
  target_link_libraries(OpenCV::imgproc INTERFACE OpenCV::core)
endif()
