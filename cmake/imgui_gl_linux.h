// Forced into the OpenGL back-end of Dear ImGui on Linux: the GL entry points
// come from libGL (linked), not from the back-end's own loader, which refuses
// contexts older than OpenGL 3 (the renderer itself draws with 2.1 too).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
