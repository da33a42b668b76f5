# Installation layout and the two Debian packages (CPack, one component each):
#   station  -> kestrix-station: the executable, desktop entry, AppStream metadata, icons
#   server   -> kestrix-server:  the executable, the page, a systemd service and its settings
# scripts/package.sh builds both with the prefix /usr.
include(GNUInstallDirs)

set(kx_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(kx_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(kx_app_id org.kestrix.station)
set(KX_PACKAGE_MAINTAINER "KESTRIX developers <packages@kestrix.org>" CACHE STRING
    "Maintainer field of the Debian packages")

# The changelog and the AppStream releases are written by hand: they must name this version.
file(STRINGS ${kx_pkg}/changelog kx_changelog_top LIMIT_COUNT 1)
file(READ ${kx_pkg}/${kx_app_id}.metainfo.xml kx_metainfo)
string(REGEX MATCH "<release version=\"([^\"]*)\"" _ "${kx_metainfo}")
set(kx_metainfo_version "${CMAKE_MATCH_1}")
if(NOT kx_changelog_top MATCHES "^kestrix \\(${PROJECT_VERSION}\\) "
   OR NOT kx_metainfo_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog and the newest <release> of packaging/"
                        "${kx_app_id}.metainfo.xml must name version ${PROJECT_VERSION}")
endif()

# Debian wants the changelog compressed, without a timestamp, in each package's doc directory.
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${kx_pkg_out}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${kx_pkg}/changelog ${kx_pkg_out}/changelog
    COMMAND ${GZIP} -9nf ${kx_pkg_out}/changelog
    DEPENDS ${kx_pkg}/changelog VERBATIM)
set(kx_docs_outputs ${kx_pkg_out}/changelog.gz)

# Manual pages, compressed like the changelog.
foreach(page kestrix-station kestrix-server)
    add_custom_command(OUTPUT ${kx_pkg_out}/${page}.1.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${kx_pkg}/${page}.1 ${kx_pkg_out}/${page}.1
        COMMAND ${GZIP} -9nf ${kx_pkg_out}/${page}.1
        DEPENDS ${kx_pkg}/${page}.1 VERBATIM)
    list(APPEND kx_docs_outputs ${kx_pkg_out}/${page}.1.gz)
endforeach()
add_custom_target(kx_docs ALL DEPENDS ${kx_docs_outputs})

function(kx_install_docs component package)
    install(FILES ${kx_pkg}/copyright ${kx_pkg_out}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    install(FILES ${kx_pkg_out}/${package}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

set(kx_components)
if(TARGET kestrix-station)
    list(APPEND kx_components station)
    install(TARGETS kestrix-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
    install(FILES ${kx_pkg}/${kx_app_id}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT station)
    install(FILES ${kx_pkg}/${kx_app_id}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT station)
    foreach(icon "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
        string(REPLACE ":" ";" icon ${icon})
        list(GET icon 0 file)
        list(GET icon 1 size)
        install(FILES ${PROJECT_SOURCE_DIR}/host/icons/${file}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
                RENAME ${kx_app_id}.png COMPONENT station)
    endforeach()
    kx_install_docs(station kestrix-station)
endif()

if(TARGET kestrix-server)
    list(APPEND kx_components server)
    set(KX_SERVER_PATH ${CMAKE_INSTALL_FULL_BINDIR}/kestrix-server)
    # /etc/default for the prefix /usr; under any other prefix, its own etc/default.
    set(kx_default_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
    set(KX_DEFAULT_FILE ${kx_default_dir}/kestrix-server)
    cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX ${kx_default_dir} kx_default_in_prefix)
    if(kx_default_in_prefix)
        file(RELATIVE_PATH kx_default_dir ${CMAKE_INSTALL_PREFIX} ${kx_default_dir})
    endif()
    configure_file(${kx_pkg}/kestrix-server.service.in ${kx_pkg_out}/kestrix-server.service @ONLY)
    install(TARGETS kestrix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
    # The server looks for its page at ../share/kestrix/ui from its own directory.
    install(FILES ${PROJECT_SOURCE_DIR}/ui/index.html ${PROJECT_SOURCE_DIR}/ui/app.js
                  ${PROJECT_SOURCE_DIR}/ui/style.css
            DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrix/ui COMPONENT server)
    install(FILES ${kx_pkg_out}/kestrix-server.service
            DESTINATION lib/systemd/system COMPONENT server)
    install(FILES ${kx_pkg}/kestrix-server.default DESTINATION ${kx_default_dir}
            RENAME kestrix-server COMPONENT server)
    kx_install_docs(server kestrix-server)

    # Maintainer scripts and the conffile list, under the names dpkg expects.
    set(kx_server_control ${kx_pkg_out}/server-control)
    foreach(script postinst prerm postrm)
        configure_file(${kx_pkg}/kestrix-server.${script} ${kx_server_control}/${script} COPYONLY)
    endforeach()
    file(WRITE ${kx_server_control}/conffiles "${KX_DEFAULT_FILE}\n")
endif()

# Lintian overrides, each explained in its file.
foreach(component ${kx_components})
    set(package kestrix-${component})
    if(EXISTS ${kx_pkg}/lintian/${package})
        install(FILES ${kx_pkg}/lintian/${package}
                DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
    endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_VENDOR KESTRIX)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${kx_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrix)
set(CPACK_DEBIAN_STATION_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kestrix.org/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME kestrix-station)
# Loaded at run time, so shlibdeps cannot see them: Qt WebEngine's page process, and a font.
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "libqt6webenginecore6-bin, fonts-dejavu-core")
# The page's header and buttons use a few emoji.
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_COMPONENT_STATION_DESCRIPTION
    "KESTRIX Driver Station — video + gamepads for the KESTRIX FTC simulator
The driver station for robot matches played on a KESTRIX match server. It
shows the live video of the driver's station, reads two gamepads and streams
them to the server, and shows the match clock, cues and the input round trip.
It signs in, takes one of four stations in the lobby, starts or resets a
match or a scripted demo, and watches any station read-only.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kestrix-server)
# GStreamer plugins (WebRTC, VP8, ICE) and the font of the drawn views load at run time.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
    "adduser, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, fonts-dejavu-core")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${kx_server_control}/postinst;${kx_server_control}/prerm;${kx_server_control}/postrm;${kx_server_control}/conffiles")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "match server for the KESTRIX Driver Station
The reference match server of the KESTRIX FTC simulator: accounts, a lobby of
four stations, the match clock, the simulated field and the video of each
station over WebRTC. It also serves the driver-station page to browsers.
A systemd service runs it as its own user; its settings are in
/etc/default/kestrix-server.")

include(CPack)

# Checks (label "package"), when both parts are built. The fixture builds the packages once,
# into build/deb; lintian and tests/e2e/package-*.test.mjs (KX_PACKAGE_TESTS) then look at them.
set(KX_PACKAGE_TESTS OFF)
if(NOT kx_components STREQUAL "station;server")
    return()
endif()
set(KX_PACKAGE_TESTS ON)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE kx_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(kx_deb_dir ${PROJECT_BINARY_DIR}/deb)
add_test(NAME package.build COMMAND ${PROJECT_SOURCE_DIR}/scripts/package.sh ${kx_deb_dir})
set_tests_properties(package.build PROPERTIES FIXTURES_SETUP kx_deb LABELS package
                                              RUN_SERIAL TRUE TIMEOUT 2400)
set(kx_debs)
foreach(component ${kx_components})
    list(APPEND kx_debs ${kx_deb_dir}/kestrix-${component}_${PROJECT_VERSION}_${kx_deb_arch}.deb)
endforeach()
add_test(NAME package.lintian
         COMMAND lintian --pedantic --display-info --fail-on error,warning ${kx_debs})
set_tests_properties(package.lintian PROPERTIES FIXTURES_REQUIRED kx_deb LABELS package)
add_test(NAME package.desktop-entry
         COMMAND desktop-file-validate ${kx_pkg}/${kx_app_id}.desktop)
add_test(NAME package.metainfo
         COMMAND appstreamcli validate --no-net --pedantic ${kx_pkg}/${kx_app_id}.metainfo.xml)
set_tests_properties(package.desktop-entry package.metainfo PROPERTIES LABELS package)
