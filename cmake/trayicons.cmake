# The tray pictures: assets/tray-<name>.svg rendered at every size by rsvg-convert at build time and
# compiled into the program as byte arrays (both targets), for src/desktop/pictures.cpp.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)  # Debian: librsvg2-bin (scripts/setup)
set(tray_dir ${CMAKE_BINARY_DIR}/trayicons)
set(tray_pngs "")
foreach(name base mute deaf)
  set(svg ${PROJECT_SOURCE_DIR}/assets/tray-${name}.svg)
  foreach(size 16 20 24 32 40 48)
    set(png ${tray_dir}/${name}-${size}.png)
    add_custom_command(OUTPUT ${png}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${tray_dir}
                       COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${png} ${svg}
                       DEPENDS ${svg} VERBATIM)
    list(APPEND tray_pngs ${png})
  endforeach()
endforeach()
set(tray_header ${CMAKE_BINARY_DIR}/gen/tray_pictures.h)
add_custom_command(OUTPUT ${tray_header}
                   COMMAND ${CMAKE_COMMAND} -DDIR=${tray_dir} -DOUT=${tray_header}
                           -P ${PROJECT_SOURCE_DIR}/cmake/embed_trayicons.cmake
                   DEPENDS ${tray_pngs} ${PROJECT_SOURCE_DIR}/cmake/embed_trayicons.cmake VERBATIM)
add_custom_target(tray_pictures DEPENDS ${tray_header})
add_dependencies(talvorn_core tray_pictures)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/desktop/pictures.cpp PROPERTIES OBJECT_DEPENDS ${tray_header})
