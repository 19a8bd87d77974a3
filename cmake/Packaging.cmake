# Installation as a desktop application and the Debian package built from it. Everything installed belongs
# to the "sonvera" component, and the package holds that component alone, so no test, bench or fuzz program
# can slip into it:
#   cmake --install build/release --prefix /usr --component sonvera
#   cpack --config build/release/CPackConfig.cmake -B build/release/package
include(GNUInstallDirs)

set(SONVERA_APP_ID org.sonvera.Sonvera)
set(sonvera_data ${PROJECT_SOURCE_DIR}/data)

install(TARGETS sonvera RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sonvera)

# The bundled resources the program looks for under <prefix>/share/sonvera (the sounds and tray icons the
# build copies, and the voice-activity model scripts/fetch-models puts beside them; a package without the
# model would fail its first dictation, so a missing one fails the install).
install(DIRECTORY ${PROJECT_BINARY_DIR}/src/resources DESTINATION ${CMAKE_INSTALL_DATADIR}/sonvera
    COMPONENT sonvera PATTERN models EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/src/resources/models/silero-vad-v6.2-F32.gguf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/sonvera/resources/models COMPONENT sonvera)

install(FILES ${sonvera_data}/${SONVERA_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT sonvera)
install(FILES ${sonvera_data}/${SONVERA_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT sonvera)
install(FILES ${sonvera_data}/icons/${SONVERA_APP_ID}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT sonvera)

# The icon theme's fixed sizes, drawn from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs "")
foreach(size 16 22 24 32 48 64 128 256 512)
    set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/${SONVERA_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
        COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${sonvera_data}/icons/${SONVERA_APP_ID}.svg
        DEPENDS ${sonvera_data}/icons/${SONVERA_APP_ID}.svg
        VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        COMPONENT sonvera)
endforeach()
add_custom_target(sonvera_icons ALL DEPENDS ${icon_pngs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonvera)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Sonvera developers")
set(CPACK_PACKAGE_CONTACT "The Sonvera developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Open source, offline speech to text")
set(CPACK_PACKAGE_DESCRIPTION "Sonvera turns speech into text on this computer: press a shortcut, speak, \
and the words are typed into the window in front. The speech models run locally.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};sonvera;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries it links come from dpkg-shlibdeps; the programs it only runs when present are
# recommendations (typing and the clipboard on Wayland, the web view's media playback, opening links).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "wtype, wl-clipboard, ydotool, xdg-utils, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
include(CPack)
