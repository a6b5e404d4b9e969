# Highway, header-first with a small runtime library. Offers Hwy::hwy.

find_path(Hwy_INCLUDE_DIR hwy/highway.h)
find_library(Hwy_LIBRARY hwy)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Hwy REQUIRED_VARS Hwy_INCLUDE_DIR Hwy_LIBRARY)

if(Hwy_FOUND AND NOT TARGET Hwy::hwy)
  add_library(Hwy::hwy UNKNOWN IMPORTED)
  set_target_properties(Hwy::hwy PROPERTIES IMPORTED_LOCATION ${Hwy_LIBRARY})
  target_include_directories(Hwy::hwy SYSTEM INTERFACE ${Hwy_INCLUDE_DIR})
endif()
