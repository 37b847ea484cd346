/* The stb_vorbis decoder itself, compiled once in its own unit so that its
 * warnings and settings stay out of the plugin's own code. Its asserts are
 * compiled out: a plugin must not abort the host over a damaged file, and
 * the decoder reports damage through its return values anyway. */
#ifndef NDEBUG
#define NDEBUG
#endif
#include "stb_vorbis.h"
