# What `cmake --install` puts in place: the quenlaris command, the libraries
# and their headers, a CMake package (find_package(quenlaris CONFIG) gives
# the quenlaris:: targets) and a pkg-config file; and the Debian package that
# CPack makes of the same files. The icons are installed by assets/.
# Included last from the top-level CMakeLists.txt: it changes the targets
# defined under src/, which must all exist by then.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed libraries, each before every library it links: the order a
# single-pass linker needs on the pkg-config command line.
set(QUENLARIS_INSTALL_LIBRARIES
  quenlaris_cli
  quenlaris_server
  quenlaris_registry
  quenlaris_linkextract
  quenlaris_dns
  quenlaris_charrefs
  quenlaris_urltext
  quenlaris_startup
  quenlaris_jsontext
  quenlaris_warc
  quenlaris_platform
)
# The units under src/ whose headers are installed. Sources include one
# another as "<unit>/X.h", so the headers keep that layout under
# include/quenlaris/.
set(QUENLARIS_INSTALL_HEADER_DIRS
  platform warc jsontext startup urltext charrefs linkextract dns registry server
  cli)

set(QUENLARIS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quenlaris)

foreach(target IN LISTS QUENLARIS_INSTALL_LIBRARIES)
  string(REGEX REPLACE "^quenlaris_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  target_include_directories(${target} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quenlaris>)
  # The public headers use C++20: a consumer of the package gets it too.
  target_compile_features(${target} INTERFACE cxx_std_20)
  # quenlaris::options holds the project's own warning and sanitizer flags
  # and its source include directory: it serves the build tree only, so an
  # installed library names it inside $<BUILD_INTERFACE>. The targets in src/
  # keep linking it plainly and build exactly as before.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    list(TRANSFORM links REPLACE
         "^(quenlaris::options|\\$<LINK_ONLY:quenlaris::options>)$"
         "$<BUILD_INTERFACE:\\1>")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
  endif()
endforeach()

install(TARGETS quenlaris RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${QUENLARIS_INSTALL_LIBRARIES}
  EXPORT quenlarisTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(unit IN LISTS QUENLARIS_INSTALL_HEADER_DIRS)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${unit}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlaris/${unit}
    FILES_MATCHING PATTERN "*.h")
endforeach()

# The C interface: the shared library (its soname link and the development
# link beside it) and its headers, quenlaris/quenlaris.h and the C++ layer
# quenlaris/quenlaris.hpp, with a pkg-config file of its own.
install(TARGETS quenlaris_c
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/quenlaris/quenlaris.h
  ${PROJECT_SOURCE_DIR}/include/quenlaris/quenlaris.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlaris)

# The CMake package.
install(EXPORT quenlarisTargets
  NAMESPACE quenlaris::
  DESTINATION ${QUENLARIS_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/quenlarisConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quenlarisConfig.cmake
  INSTALL_DESTINATION ${QUENLARIS_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quenlarisConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quenlarisConfig.cmake
  ${PROJECT_BINARY_DIR}/quenlarisConfigVersion.cmake
  DESTINATION ${QUENLARIS_INSTALL_CMAKEDIR})

# The pkg-config file. Its prefix is found from the file's own place, so the
# tree may be installed under any prefix (cmake --install --prefix, or the
# Debian package's /usr) and moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUENLARIS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(QUENLARIS_PC_PREFIX "\${pcfiledir}/${up}")
endif()
# The libraries are static, so Libs names what they link too: zlib, libpsl,
# libdeflate and brotli (web archives), the dynamic loader and threads.
set(QUENLARIS_PC_LIBS "")
foreach(target IN LISTS QUENLARIS_INSTALL_LIBRARIES)
  string(APPEND QUENLARIS_PC_LIBS " -l${target}")
endforeach()
string(APPEND QUENLARIS_PC_LIBS " -lz -lpsl -ldeflate -lbrotlidec -lcares")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND QUENLARIS_PC_LIBS " -l${lib}")
endforeach()
string(APPEND QUENLARIS_PC_LIBS " -pthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenlaris.pc.in
  ${PROJECT_BINARY_DIR}/quenlaris.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenlaris-c.pc.in
  ${PROJECT_BINARY_DIR}/quenlaris-c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quenlaris.pc
  ${PROJECT_BINARY_DIR}/quenlaris-c.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package: `cpack -G DEB` in the build tree.
set(CPACK_PACKAGE_NAME quenlaris)
set(CPACK_PACKAGE_VENDOR "Quenlaris")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "link extraction from saved web pages and host name lookup for crawlers")
set(CPACK_PACKAGE_DESCRIPTION
  "Quenlaris extracts the links of a saved web page under a crawler's rules
and resolves host names to IPv4 addresses. The package holds the quenlaris
command (extract, lookup, serve and more), the shared library
libquenlaris.so with its C interface quenlaris.h (and a header-only C++
layer), the static C++20 libraries with their headers, a CMake package and
pkg-config files.")
set(CPACK_PACKAGE_CONTACT "Quenlaris maintainers <maintainers@quenlaris.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The command without its debug information; the static libraries keep theirs.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the command links come from dpkg-shlibdeps. libcurl and
# libidn2 are opened at run time, only for --normalize and internationalised
# names under --site, so they are recommended, as is the public suffix
# list's package data that --site reads; building against the libraries
# needs the zlib, libpsl, libdeflate, brotli, c-ares and nlohmann-json headers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, libidn2-0, publicsuffix")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
  "zlib1g-dev, libpsl-dev, libdeflate-dev, libbrotli-dev, libc-ares-dev, nlohmann-json3-dev, pkg-config")
include(CPack)
