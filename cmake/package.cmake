# The Debian package: the program in /usr/bin, its desktop entry, AppStream
# metainfo and icons under one reverse-DNS id, a man page in section 6 made
# from the program's own -h, and the package built by CPack with the
# libraries' packages found by dpkg-shlibdeps.
#
#   cmake --preset release
#   cmake --build --preset release --target morrow-companion morrow-companion-docs
#   (cd build/package && cpack -G DEB)
#
# The 64 and 128 pixel icons in packaging/icons were rendered once from
# src/companion/web/logo.svg with "rsvg-convert -w N -h N" (librsvg2-bin,
# with fonts-bebas-neue installed); the 256 pixel one is the page's logo.png.

set(MORROW_APP_ID "net.morrowrealm.Companion")
set(MORROW_RELEASE_DATE "2026-12-15" CACHE STRING "release date of this version (YYYY-MM-DD)")

find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})

configure_file(${_pkg}/${MORROW_APP_ID}.metainfo.xml.in ${_out}/${MORROW_APP_ID}.metainfo.xml @ONLY)

# Debian's changelog wants the date as RFC 2822, at noon UTC of the release day.
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ok "${MORROW_RELEASE_DATE}")
if(NOT _ok)
  message(FATAL_ERROR "MORROW_RELEASE_DATE must read YYYY-MM-DD, got ${MORROW_RELEASE_DATE}")
endif()
execute_process(COMMAND date -u -d "${MORROW_RELEASE_DATE} 12:00" -R
                OUTPUT_VARIABLE MORROW_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -d "${MORROW_RELEASE_DATE} 12:00" +%s
                OUTPUT_VARIABLE _release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
configure_file(${_pkg}/changelog.in ${_out}/changelog @ONLY)

file(READ ${_pkg}/copyright _copyright)
file(READ ${CMAKE_SOURCE_DIR}/src/companion/web/licenses/Vera-COPYRIGHT.txt _vera)
file(READ ${CMAKE_SOURCE_DIR}/src/companion/web/licenses/BebasNeue-OFL.txt _bebas)
file(WRITE ${_out}/copyright "${_copyright}${_vera}\n${_bebas}")

# The man page and the changelog, compressed as Debian asks (gzip -9n: no
# name or time stamp inside, so a rebuild gives the same bytes).
add_custom_command(
  OUTPUT ${_out}/morrow-companion.6.gz ${_out}/changelog.gz
  # The page's date is the release's, not the day of the build.
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_release_epoch}
          ${HELP2MAN} --no-info --no-discard-stderr --section=6
          --version-string=${MORROW_VERSION}
          "--name=starts Orunreach on the Morrow realm"
          --output=${_out}/morrow-companion.6 $<TARGET_FILE:morrow-companion>
  COMMAND ${GZIP} -9nf ${_out}/morrow-companion.6
  COMMAND ${GZIP} -9nc ${_out}/changelog > ${_out}/changelog.gz
  DEPENDS morrow-companion ${_out}/changelog
  VERBATIM)
add_custom_target(morrow-companion-docs DEPENDS ${_out}/morrow-companion.6.gz ${_out}/changelog.gz)

install(TARGETS morrow-companion RUNTIME DESTINATION bin)
install(FILES ${_pkg}/${MORROW_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${_out}/${MORROW_APP_ID}.metainfo.xml DESTINATION share/metainfo)
foreach(size 64 128)
  install(FILES ${_pkg}/icons/${MORROW_APP_ID}-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${MORROW_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/src/companion/web/logo.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME ${MORROW_APP_ID}.png)
install(FILES ${_out}/morrow-companion.6.gz DESTINATION share/man/man6)
install(FILES ${_out}/copyright ${_out}/changelog.gz DESTINATION share/doc/morrow-companion)

# cpack builds nothing itself: the targets above are built first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morrow-companion)
set(CPACK_PACKAGE_VERSION ${MORROW_VERSION})
set(CPACK_PACKAGE_VENDOR "The Morrow realm")
set(CPACK_PACKAGE_CONTACT "Morrow Companion developers <companion@morrowrealm.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the Morrow realm of Orunreach")
# CPack puts the summary first, as the synopsis; this is the rest.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Morrow Companion signs the player in through the browser, keeps the\n"
    "realm's content file up to date from signed updates, and starts the\n"
    "Windows game client through Proton, umu-launcher or Wine, serving it its\n"
    "launcher connection while it runs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": Debian keeps that section for programs in /usr/games, and
# this one is the launcher in /usr/bin, not the game.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine | umu-launcher")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MORROW_SITE}/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
