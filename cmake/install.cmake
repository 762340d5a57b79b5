# Install rules: libzel, the public headers, a CMake package (find_package(zel)
# gives zel::zel) and a pkg-config file. Included by the top-level list.
include(CMakePackageConfigHelpers)

install(TARGETS zel EXPORT zelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zel ${ZEL_GENERATED_INCLUDE}/zel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zel)
install(EXPORT zelTargets NAMESPACE zel:: DESTINATION ${ZEL_CMAKE_DIR})
configure_package_config_file(cmake/zelConfig.cmake.in ${PROJECT_BINARY_DIR}/zelConfig.cmake
                              INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelConfig.cmake ${PROJECT_BINARY_DIR}/zelConfigVersion.cmake
        DESTINATION ${ZEL_CMAKE_DIR})

# Relative to the .pc file, so the install can be moved or given --prefix.
file(RELATIVE_PATH ZEL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/zel.pc.in ${PROJECT_BINARY_DIR}/zel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The storage classes' headers (memory-mapped file, vector store, metadata
# store) are internals of the database, left out of a default install. A
# native caller that still uses them asks for them:
#   cmake --install <build> --component zel_storage_headers
install(FILES ${PROJECT_SOURCE_DIR}/src/storage/mmap_file.hpp ${PROJECT_SOURCE_DIR}/src/storage/vector_store.hpp
              ${PROJECT_SOURCE_DIR}/src/storage/metadata_store.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zel COMPONENT zel_storage_headers EXCLUDE_FROM_ALL)
