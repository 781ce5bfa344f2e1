# The Debian package of the tools: rqfx and the twelve plug-ins, as
# `cmake --build build --target package` (or `cpack` in the build folder) makes it.
# Render nodes install it with `apt-get install ./rqfx_<version>_<arch>.deb`;
# dpkg-shlibdeps works out the runtime libraries it depends on.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/rqfx COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/samples/lineart.png ${CMAKE_SOURCE_DIR}/samples/cel.png
        DESTINATION share/doc/rqfx/examples COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rqfx)
set(CPACK_PACKAGE_VENDOR "RQ_Effects developers")
set(CPACK_PACKAGE_CONTACT "RQ_Effects developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "rqfx: renders image files through the RQ_Effects cel-animation effect plug-ins")
set(CPACK_PACKAGE_DESCRIPTION
    "Twelve image effects for compositing cel-style animation (line-art smoothing, pseudo\n\
shading, gradation, diffusion glow, banding reduction, noise cut, colour change, region\n\
expansion, keying, scroll, custom mask and blur) with the rqfx command that renders\n\
image files and sequences through them.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY rqfx)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
