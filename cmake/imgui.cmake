# Dear ImGui (core, GLFW and OpenGL 3 back-ends), version 1.86 on both targets.
# Linux links Debian's libimgui-dev (its static library carries the core,
# imgui_stdlib and the GLFW back-end) and compiles only the OpenGL 3 back-end,
# from the copy the package ships with its examples, so that the GL entry
# points come from libGL. Windows compiles all of it, and GLFW, from their
# Debian sources (MinGW has no packages of them), which scripts/setup unpacks.
if(TARGET imgui)
  return()
endif()

set(NIMBREL_SRC_DIR "$ENV{HOME}/.cache/nimbrel/src" CACHE PATH "unpacked Debian sources (scripts/setup)")
if(DEFINED ENV{NIMBREL_SRC_DIR})
  set(NIMBREL_SRC_DIR "$ENV{NIMBREL_SRC_DIR}")
endif()

if(NOT WIN32)
  find_package(glfw3 3.3 REQUIRED)
  find_package(OpenGL REQUIRED COMPONENTS OpenGL)
  find_path(NIMBREL_IMGUI_INCLUDE imgui.h PATH_SUFFIXES imgui NO_CMAKE_FIND_ROOT_PATH)
  find_library(NIMBREL_IMGUI_LIBRARY NAMES libimgui.a imgui)
  # A system whose packages leave out /usr/share/doc finds the back-end in the
  # unpacked source package instead.
  find_file(NIMBREL_IMGUI_OPENGL3 imgui_impl_opengl3.cpp
    PATHS /usr/share/doc/libimgui-dev/examples/backends ${NIMBREL_SRC_DIR}/imgui/backends NO_DEFAULT_PATH)
  if(NOT NIMBREL_IMGUI_INCLUDE OR NOT NIMBREL_IMGUI_LIBRARY OR NOT NIMBREL_IMGUI_OPENGL3)
    message(FATAL_ERROR "Dear ImGui not found: run scripts/setup run (libimgui-dev)")
  endif()
  add_library(imgui STATIC ${NIMBREL_IMGUI_OPENGL3})
  target_include_directories(imgui SYSTEM PUBLIC ${NIMBREL_IMGUI_INCLUDE} ${NIMBREL_IMGUI_INCLUDE}/backends)
  # Debian's ImGui packs and rasterises its fonts with Debian's libstb
  # (linked statically: the program needs no further package).
  find_library(NIMBREL_STB_LIBRARY NAMES libstb.a stb REQUIRED)
  # No legacy names (declarations only: the library's layout is the same).
  target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
  # The back-end takes its GL functions straight from libGL: its own loader
  # refuses OpenGL 2.1 contexts, which the renderer can draw with.
  target_compile_definitions(imgui PRIVATE IMGUI_IMPL_OPENGL_LOADER_CUSTOM)
  set_source_files_properties(${NIMBREL_IMGUI_OPENGL3} PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/imgui_gl_linux.h")
  target_link_libraries(imgui PUBLIC ${NIMBREL_IMGUI_LIBRARY} ${NIMBREL_STB_LIBRARY} glfw OpenGL::GL ${CMAKE_DL_LIBS})
  target_compile_options(imgui PRIVATE -w)
  if(NIMBREL_SANITIZE)
    target_compile_options(imgui PRIVATE -fno-sanitize=undefined)
  endif()
  return()
endif()

set(imgui_src ${NIMBREL_SRC_DIR}/imgui)
if(NOT EXISTS ${imgui_src}/imgui.cpp)
  message(FATAL_ERROR "Dear ImGui source not found in ${imgui_src}: run scripts/setup")
endif()

set(glfw_src ${NIMBREL_SRC_DIR}/glfw3)
if(NOT EXISTS ${glfw_src}/CMakeLists.txt)
  message(FATAL_ERROR "GLFW source not found in ${glfw_src}: run scripts/setup")
endif()
set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
add_subdirectory(${glfw_src} ${CMAKE_BINARY_DIR}/glfw3 EXCLUDE_FROM_ALL SYSTEM)

add_library(imgui STATIC
  ${imgui_src}/imgui.cpp ${imgui_src}/imgui_draw.cpp ${imgui_src}/imgui_tables.cpp
  ${imgui_src}/imgui_widgets.cpp ${imgui_src}/misc/cpp/imgui_stdlib.cpp
  ${imgui_src}/backends/imgui_impl_glfw.cpp ${imgui_src}/backends/imgui_impl_opengl3.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${imgui_src} ${imgui_src}/backends ${imgui_src}/misc/cpp)
# No legacy names. The OpenGL 3 back-end loads the GL entry points itself
# (opengl32.dll has only 1.1).
target_compile_definitions(imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
target_link_libraries(imgui PUBLIC glfw opengl32 gdi32 imm32)
# Third-party code: its warnings are not ours.
target_compile_options(imgui PRIVATE -w)
