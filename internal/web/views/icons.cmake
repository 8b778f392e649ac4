# The icon table of Icon, generated from lucide-static's files (installed by
# npm ci): the inner markup of each named icon. Included by this folder's
# CMakeLists.txt; sets web_views_icon_sources.
set(web_views_lucide_dir ${PROJECT_SOURCE_DIR}/node_modules/lucide-static/icons)
# table name = lucide icon, in the table's order ("contrast" is drawn in icons.cpp)
set(web_views_icons
  dashboard=layout-dashboard globe=globe key=key-round server=server bell=bell scroll=scroll-text
  settings=settings logout=log-out shield=shield-check chevron=chevron-right arrow-up=arrow-up
  arrow-down=arrow-down cert=badge-check plus=plus minus=minus search=search upload=upload
  loader=loader-circle back=arrow-left sparkles=sparkles sun=sun moon=moon user=circle-user lock=lock
  check=check x=x alert=circle-alert folder=folder users=users plug=plug pencil=pencil trash=trash-2
  power=power download=download refresh=refresh-cw bug=bug ban=ban mail=mail message=message-square
  send=send webhook=webhook gauge=gauge copy=copy menu=menu)
set(web_views_icon_files "")
foreach(pair IN LISTS web_views_icons)
  string(REGEX REPLACE "^[^=]*=" "" icon ${pair})
  if(NOT EXISTS ${web_views_lucide_dir}/${icon}.svg)
    message(FATAL_ERROR "lucide-static has no icon \"${icon}\" (${pair}); run scripts/setup.sh (it runs npm ci)")
  endif()
  list(APPEND web_views_icon_files ${web_views_lucide_dir}/${icon}.svg)
endforeach()
set(web_views_icon_table ${CMAKE_CURRENT_BINARY_DIR}/icon_table.inc)
string(REPLACE ";" "," web_views_icons_arg "${web_views_icons}")
add_custom_command(OUTPUT ${web_views_icon_table}
  COMMAND ${CMAKE_COMMAND} -DLUCIDE=${web_views_lucide_dir} -DICONS=${web_views_icons_arg}
          -DOUT=${web_views_icon_table} -P ${CMAKE_CURRENT_SOURCE_DIR}/gen_icons.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen_icons.cmake ${CMAKE_CURRENT_SOURCE_DIR}/icons.cmake ${web_views_icon_files}
  COMMENT "Generating the icon table from lucide-static"
  VERBATIM)
set_source_files_properties(${web_views_icon_table} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
set(web_views_icon_sources icons.cpp ${web_views_icon_table})
