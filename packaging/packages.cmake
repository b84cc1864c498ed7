# The Debian packages, one for each install component, built by CPack's DEB
# generator from a tree configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package does that for every architecture).
#
#   krim8qc            the console and karvo-io, for the controller
#   libkarvo-dev       the I/O libraries for controller applications
#   wayfix-demo-agent  the desktop's location agent      (native builds only)
#   karvo-bench        the virtual controller            (native builds only)
#   karvo-bench-shims  the bench's shims for programs of this architecture
#                      under qemu-user                   (cross builds only)

set(deb_maintainer "Karvo factory software <maintainers@users.noreply.c-seed-338d6edc.example>")
# The changelog is dated by the commit it is built from, so that the builds
# for every architecture ship the same file (libkarvo-dev is Multi-Arch: same).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND commit_time)
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(deb_components krim8qc dev)
set(deb_name_krim8qc krim8qc)
set(deb_name_dev libkarvo-dev)
set(deb_name_agent wayfix-demo-agent)
set(deb_name_bench karvo-bench)
set(deb_name_shims karvo-bench-shims)
if(TARGET wayfix-demo-agent)
  list(APPEND deb_components agent)
endif()
if(TARGET karvo-bench)
  list(APPEND deb_components bench)
endif()
if(CMAKE_CROSSCOMPILING)
  list(APPEND deb_components shims)
endif()

# The library's two ways in: pkg-config files and the CMake package.
foreach(lib IN ITEMS board slot serial)
  configure_file(pkgconfig/karvo-${lib}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/karvo-${lib}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karvo-${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KarvoConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/KarvoConfig.cmake
  INSTALL_DESTINATION ${KARVO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KarvoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KarvoConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KarvoConfigVersion.cmake
  DESTINATION ${KARVO_INSTALL_CMAKEDIR} COMPONENT dev)
install(EXPORT KarvoTargets NAMESPACE Karvo:: DESTINATION ${KARVO_INSTALL_CMAKEDIR} COMPONENT dev)
# The toolchain files the README's cross builds name, for applications built
# against the installed libraries.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/armhf.cmake ${PROJECT_SOURCE_DIR}/cmake/arm64.cmake
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/karvo/cmake COMPONENT dev)
# The README's example application, the one the install test builds.
install(FILES example/karvo-hello.c example/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkarvo-dev/examples COMPONENT dev)

# Man pages go to the package of their program, by file name; a page whose
# program this build does not make is left out.
find_program(GZIP gzip REQUIRED)
set(deb_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(compressed)
file(GLOB man_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/*.[1-8])
foreach(page IN LISTS man_pages)
  get_filename_component(page_name ${page} NAME)
  string(REGEX MATCH "[1-8]$" section ${page_name})
  if(page_name MATCHES "^(krim8qc|karvo-io)\\.")
    set(component krim8qc)
  elseif(page_name MATCHES "^wayfix-demo-agent\\.")
    set(component agent)
  elseif(page_name MATCHES "^karvo-bench\\.")
    set(component bench)
  else()
    message(WARNING "packaging: no package for the man page ${page_name}")
    continue()
  endif()
  if(NOT component IN_LIST deb_components)
    continue()
  endif()
  add_custom_command(OUTPUT ${deb_man_dir}/${page_name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${deb_man_dir}
    COMMAND ${GZIP} -9n -c ${page} > ${deb_man_dir}/${page_name}.gz
    DEPENDS ${page}
    VERBATIM)
  list(APPEND compressed ${deb_man_dir}/${page_name}.gz)
  install(FILES ${deb_man_dir}/${page_name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# Every package carries its copyright and a changelog of the version.
foreach(component IN LISTS deb_components)
  set(deb_package ${deb_name_${component}})
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc/${deb_package})
  configure_file(debian/changelog.in ${doc}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND ${GZIP} -9n -c ${doc}/changelog > ${doc}/changelog.gz
    DEPENDS ${doc}/changelog
    VERBATIM)
  list(APPEND compressed ${doc}/changelog.gz)
  install(FILES ${doc}/changelog.gz debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_package} COMPONENT ${component})
endforeach()
add_custom_target(package-docs ALL DEPENDS ${compressed})

if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvo)
set(CPACK_PACKAGE_VENDOR Karvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${deb_maintainer})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${deb_maintainer})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from the binaries (dpkg-shlibdeps); a cross
# build needs the target's libraries known to dpkg (multiarch, scripts/install-deps --package).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

foreach(component IN LISTS deb_components)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${deb_name_${component}})
endforeach()
set(CPACK_DEBIAN_KRIM8QC_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_KRIM8QC_DESCRIPTION "QC console for Karvo industrial controllers
krim8qc is run by production operators on every freshly assembled Karvo
controller: it identifies the model, shows its menu and runs the automatic
product test or one single test. karvo-io drives the controller's I/O
modules from a shell.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# A development machine keeps the library of its own architecture beside the
# controllers' ones; every file they share is the same in all of them.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/debian/multiarch-same.cmake)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Karvo controller I/O libraries (development files)
Static libraries with C-callable headers for applications on Karvo
controllers: board support (karvo-board), the backplane slot library with
its I/O modules (karvo-slot) and the serial library (karvo-serial). An
application builds against them with pkg-config or with
find_package(Karvo) in CMake.")
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/wayfix-demo-agent/conffiles)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "location permission agent for the desktop
wayfix-demo-agent starts with the desktop session, registers with the
location service on the system bus and asks the user in a notification
before an application may use the location.")
set(CPACK_DEBIAN_BENCH_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_BENCH_DESCRIPTION "virtual Karvo controller for development machines
karvo-bench runs a command in a private mount namespace that looks like a
Karvo controller: GPIO lines, serial devices wired as the factory's
fixture, the backplane with its I/O modules, the modem and the
controller's system tools. The host's own files are never changed.")

set(CPACK_DEBIAN_SHIMS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SHIMS_PACKAGE_ENHANCES karvo-bench)
set(CPACK_DEBIAN_SHIMS_DESCRIPTION "virtual Karvo controller: shims for ARM programs under qemu-user
The bench's preloaded libraries built for this architecture, which let an
application of the controller's architecture reach the virtual controller's
backplane and clock when it runs under qemu-user on the development
machine's karvo-bench (karvo-bench --preload-dir /usr/lib/karvo-bench/preload).")

include(CPack)
