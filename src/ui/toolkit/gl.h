// The OpenGL entry points the toolkit calls itself (clearing, pictures'
// textures). They come from where ImGui's renderer takes its own: its
// loader on Windows (opengl32.dll exports only OpenGL 1.1), libGL on Linux.
// The choice of header is the whole difference, so it is made here.
#pragma once

#ifdef _WIN32
#include "imgui_impl_opengl3_loader.h"
#else
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#endif
