# Installation and the Debian package. `cmake --install` puts the helper where a host starts it
# from (libexec/pluvo/pluvo-helper), KWin's grant entry among the applications, and the protocol
# reference beside the README in the package's documentation directory; tests and test
# stand-ins are never installed.
install(TARGETS pluvo-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pluvo)
# KWin's grant of fake input and of its window list: a desktop entry whose Exec is the
# installed helper's exact path.
set(PLUVO_HELPER_PATH ${CMAKE_INSTALL_FULL_LIBEXECDIR}/pluvo/pluvo-helper)
configure_file(data/org.pluvo.Helper.desktop.in org.pluvo.Helper.desktop @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/org.pluvo.Helper.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES README.md docs/protocol.md docs/protocol.schema.json docs/desktops.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pluvo-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pluvo developers <pluvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "background helper of the Pluvo dictation app: push-to-talk keys, pasting, text fields")
set(CPACK_PACKAGE_DESCRIPTION
    "The host app starts the helper with pipes and speaks a JSON line protocol with it. The\
 helper watches a global push-to-talk key, pastes dictated text into the focused application\
 and gives the user's clipboard back, reads the text around the caret of the focused field\
 and names the front application.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies come from the shared libraries the helper links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libatspi is opened at run time, on first use, so it is no hard dependency; the accessibility
# bus serves field reading and the front app's web site.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libatspi2.0-0, at-spi2-core")
include(CPack)
