# Dear ImGui (core, GLFW and OpenGL 3 back-ends) built from its Debian source,
# for both targets, so that both run the same version. GLFW comes from
# libglfw3-dev on Linux and from its Debian source on Windows (MinGW has no
# package of it). scripts/setup unpacks both sources.
if(TARGET imgui)
  return()
endif()

set(NIMBREL_SRC_DIR "$ENV{HOME}/.cache/nimbrel/src" CACHE PATH "unpacked Debian sources (scripts/setup)")
if(DEFINED ENV{NIMBREL_SRC_DIR})
  set(NIMBREL_SRC_DIR "$ENV{NIMBREL_SRC_DIR}")
endif()
set(imgui_src ${NIMBREL_SRC_DIR}/imgui)
if(NOT EXISTS ${imgui_src}/imgui.cpp)
  message(FATAL_ERROR "Dear ImGui source not found in ${imgui_src}: run scripts/setup")
endif()

if(WIN32)
  set(glfw_src ${NIMBREL_SRC_DIR}/glfw3)
  if(NOT EXISTS ${glfw_src}/CMakeLists.txt)
    message(FATAL_ERROR "GLFW source not found in ${glfw_src}: run scripts/setup")
  endif()
  set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
  set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
  add_subdirectory(${glfw_src} ${CMAKE_BINARY_DIR}/glfw3 EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(glfw3 3.3 REQUIRED)
endif()

add_library(imgui STATIC
  ${imgui_src}/imgui.cpp ${imgui_src}/imgui_draw.cpp ${imgui_src}/imgui_tables.cpp
  ${imgui_src}/imgui_widgets.cpp ${imgui_src}/misc/cpp/imgui_stdlib.cpp
  ${imgui_src}/backends/imgui_impl_glfw.cpp ${imgui_src}/backends/imgui_impl_opengl3.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${imgui_src} ${imgui_src}/backends ${imgui_src}/misc/cpp)
# No legacy names. On Windows the OpenGL 3 back-end loads the GL entry points
# itself (opengl32.dll has only 1.1); on Linux they come from libGL, since
# the back-end's loader refuses OpenGL 2.1 contexts, which the renderer can
# draw with.
target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
target_link_libraries(imgui PUBLIC glfw)
if(WIN32)
  target_link_libraries(imgui PUBLIC opengl32 gdi32 imm32)
else()
  find_package(OpenGL REQUIRED COMPONENTS OpenGL)
  target_compile_definitions(imgui PRIVATE IMGUI_IMPL_OPENGL_LOADER_CUSTOM)
  set_source_files_properties(${imgui_src}/backends/imgui_impl_opengl3.cpp PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/imgui_gl_linux.h")
  target_link_libraries(imgui PUBLIC OpenGL::GL ${CMAKE_DL_LIBS})
endif()
# Third-party code: its warnings are not ours, and the OpenGL loader indexes
# its table of entry points through a union, which the undefined-behaviour
# checker reports.
target_compile_options(imgui PRIVATE -w)
if(NIMBREL_SANITIZE)
  target_compile_options(imgui PRIVATE -fno-sanitize=undefined)
endif()
