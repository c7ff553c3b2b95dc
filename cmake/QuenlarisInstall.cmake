# What `cmake --install` puts in place: the quenlaris command, the libraries
# and their public headers, a CMake package (find_package(quenlaris CONFIG)
# gives the quenlaris:: targets) and a pkg-config file; and the Debian packages that
# CPack makes of the same files. The icons are installed by assets/.
# Included last from the top-level CMakeLists.txt: it changes the targets
# defined under src/, which must all exist by then.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed libraries, each before every library it links: the order a
# single-pass linker needs on the pkg-config command line. Each is a
# component of the CMake package (quenlaris::<unit>, exported alone so that
# find_package looks for a unit's own dependencies only when it is asked
# for). The command's own library stays in the build tree: its headers are
# the command's internals.
set(QUENLARIS_INSTALL_LIBRARIES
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
# The public headers, under include/quenlaris/: the classes a host uses, the
# object model under them, the server's entry points, and every header these
# include. Any other header of a unit is private to the tree.
set(QUENLARIS_PUBLIC_HEADERS
  platform/AsciiCase.h
  platform/Boolean.h
  platform/CodePage.h
  platform/Collection.h
  platform/DynamicArray.h
  platform/EventSchema.h
  platform/EventSource.h
  platform/MessageLoop.h
  platform/Object.h
  platform/PageFile.h
  platform/RuntimeError.h
  platform/Variant.h
  startup/MStartAsync.h
  urltext/MExtractLinks.h
  linkextract/CExtractLinks.h
  linkextract/LinkEvents.h
  linkextract/LinkTypes.h
  linkextract/PageLine.h
  linkextract/SiteRule.h
  dns/CAsyncDnsClient.h
  dns/DnsEvents.h
  dns/IDnsNotify.h
  dns/Resolver.h
  warc/WarcReader.h
  registry/ClassRegistry.h
  server/Server.h
)

# Every header under include/quenlaris/<unit>/ is public and each one listed
# exists: a header moved there or out without the list fails the configure.
file(GLOB present RELATIVE ${PROJECT_SOURCE_DIR}/include/quenlaris
  ${PROJECT_SOURCE_DIR}/include/quenlaris/*/*.h)
set(listed ${QUENLARIS_PUBLIC_HEADERS})
list(SORT present)
list(SORT listed)
if(NOT present STREQUAL listed)
  message(FATAL_ERROR "include/quenlaris/ holds ${present};\n"
                      "QUENLARIS_PUBLIC_HEADERS lists ${listed}")
endif()

set(QUENLARIS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quenlaris)

foreach(target IN LISTS QUENLARIS_INSTALL_LIBRARIES)
  string(REGEX REPLACE "^quenlaris_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  # The public headers use C++20: a consumer of the package gets it too.
  target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()

# Three install components, one Debian package each: `bin` the command (with
# its manual page and icons), `lib` the shared library of the C interface,
# `dev` what building against the component needs.
install(TARGETS quenlaris RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT bin)
foreach(target IN LISTS QUENLARIS_INSTALL_LIBRARIES)
  get_target_property(export_name ${target} EXPORT_NAME)
  install(TARGETS ${target}
    EXPORT quenlaris-${export_name}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(EXPORT quenlaris-${export_name}-targets
    NAMESPACE quenlaris::
    DESTINATION ${QUENLARIS_INSTALL_CMAKEDIR} COMPONENT dev)
endforeach()
# A stripped install (what the packages are made from) drops the static
# libraries' debug information too, which install(TARGETS) keeps: it is most
# of their size.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libquenlaris_*.a\")
    foreach(archive IN LISTS archives)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${archive}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT dev)
foreach(header IN LISTS QUENLARIS_PUBLIC_HEADERS)
  get_filename_component(unit ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/include/quenlaris/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlaris/${unit} COMPONENT dev)
endforeach()

# The C interface: the shared library (its soname link and the development
# link beside it) and its headers, quenlaris/quenlaris.h and the C++ layer
# quenlaris/quenlaris.hpp, with a pkg-config file of its own.
install(TARGETS quenlaris_c
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/include/quenlaris/quenlaris.h
  ${PROJECT_SOURCE_DIR}/include/quenlaris/quenlaris.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlaris COMPONENT dev)

# The CMake package: the targets files above, and the config that loads
# those of the components asked for.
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
  DESTINATION ${QUENLARIS_INSTALL_CMAKEDIR} COMPONENT dev)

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
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The command's manual page, made from its --help and --version.
find_program(QUENLARIS_HELP2MAN help2man)
if(QUENLARIS_HELP2MAN)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/quenlaris.1.gz
    COMMAND ${QUENLARIS_HELP2MAN} --no-info --section=1
            "--name=extract the links of saved web pages and look up host names"
            --output=${PROJECT_BINARY_DIR}/quenlaris.1 $<TARGET_FILE:quenlaris>
    COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/quenlaris.1
    DEPENDS quenlaris
    VERBATIM)
  add_custom_target(quenlaris_manpage ALL
    DEPENDS ${PROJECT_BINARY_DIR}/quenlaris.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/quenlaris.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bin)
else()
  message(STATUS "help2man not found: the command's manual page is not made")
endif()

# Each package's copyright and changelog.
set(QUENLARIS_PACKAGE_bin quenlaris)
set(QUENLARIS_PACKAGE_lib libquenlaris0.1)
set(QUENLARIS_PACKAGE_dev libquenlaris-dev)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
          > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(quenlaris_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
foreach(component IN ITEMS bin lib dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUENLARIS_PACKAGE_${component}}
    COMPONENT ${component})
endforeach()

# The Debian packages: `cpack -G DEB` in the build tree makes three, split
# as Debian splits a library: the command, the shared library (named after
# its soname) and the development files.
set(CPACK_PACKAGE_NAME quenlaris)
set(CPACK_PACKAGE_VENDOR "Quenlaris")
set(CPACK_PACKAGE_CONTACT "Quenlaris maintainers <maintainers@quenlaris.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Binaries and libraries without their debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL bin lib dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_BIN_PACKAGE_NAME ${QUENLARIS_PACKAGE_bin})
set(CPACK_DEBIAN_BIN_PACKAGE_SECTION net)
set(CPACK_COMPONENT_BIN_DESCRIPTION
  "link extraction from saved web pages and host lookup for crawlers
The quenlaris command extracts the links of saved web pages and web
archives under a crawler's rules (depth, same site and sub-domains, BASE
HREF, META refresh, schemes), reports each with its crawl depth and
position, and resolves host names to IPv4 addresses, one or many at once.
It also serves the same objects to other processes over JSON-RPC.")
# libcurl and libidn2 are opened at run time, only for --normalize and
# internationalised names under --site, so they are recommended, as is the
# public suffix list's package data that --site reads.
set(CPACK_DEBIAN_BIN_PACKAGE_RECOMMENDS "libcurl4, libidn2-0, publicsuffix")
# The inflaters and the resolver library are opened at run time too, when an
# archive or a lookup first needs them, so the package scan does not see
# them; they are needed all the same. The versions are the oldest with every
# function used.
set(QUENLARIS_RUNTIME_DEPENDS
  "zlib1g (>= 1:1.1.4), libdeflate0 (>= 1.0), libbrotli1 (>= 0.6.0), libc-ares2 (>= 1.16.0)")
set(CPACK_DEBIAN_BIN_PACKAGE_DEPENDS "${QUENLARIS_RUNTIME_DEPENDS}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${QUENLARIS_PACKAGE_lib})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIB_DESCRIPTION
  "link extraction and host lookup for crawlers (C library)
libquenlaris gives C and other languages the link extraction and host
lookups of quenlaris in-process: extractors made from options, pages from
files or memory, results as plain structs.")
# The shlibs entry that lets packages built against the library depend on
# it, and the loader cache refreshed by a trigger, as Debian asks of a shared
# library (CPack's own shlibs step does not read a two-part soname, and falls
# back to calling ldconfig from maintainer scripts).
file(WRITE ${PROJECT_BINARY_DIR}/debian-lib/shlibs
  "libquenlaris ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} ${QUENLARIS_PACKAGE_lib} (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/debian-lib/triggers
  "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian-lib/shlibs
  ${PROJECT_BINARY_DIR}/debian-lib/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS "libcurl4, libidn2-0, publicsuffix")
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${QUENLARIS_RUNTIME_DEPENDS}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QUENLARIS_PACKAGE_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "link extraction and host lookup for crawlers (development files)
The headers of the C interface and its C++ layer, the static C++20
libraries with their headers, a CMake package (find_package(quenlaris))
and pkg-config files.")
# Building against the static libraries needs the headers of what they link.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${QUENLARIS_PACKAGE_lib} (= ${PROJECT_VERSION}), zlib1g-dev, libpsl-dev, libdeflate-dev, libbrotli-dev, libc-ares-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "nlohmann-json3-dev, pkg-config")
include(CPack)
