# myvornel_library(name folder [EXCLUDE file...] [DEPS target...])
# A library of every .cpp directly in `folder` (but the excluded ones). A folder with no
# sources yet becomes an interface library, so the layers above it link the same either way.
function(myvornel_library name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${folder}/${excluded})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Everything a test, benchmark or fuzz target may reach.
function(myvornel_link_all target)
  target_link_libraries(${target} PRIVATE myvornel_sender myvornel_helper_app myvornel_capture
                        webrtc_source myvornel_rtc myvornel_shared myvornel_media myvornel_x11
                        myvornel_mdns myvornel_platform nlohmann_json::nlohmann_json)
endfunction()
