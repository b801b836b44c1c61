// The stb decoders, compiled once. Only the formats the program registers
// are built in.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
// Zeroed allocations: a JPEG that uses a Huffman table it never defined then
// reads an empty table, not whatever the memory held before (which sent the
// decoder reading far outside its tables).
#include <cstdlib>

#include "icons/internal.h"
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(p, size) ::nimbrel::icons::stbRealloc(p, size)
#define STBI_FREE(p) std::free(p)
#include <stb/stb_image.h>
