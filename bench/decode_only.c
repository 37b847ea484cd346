/*
 * decode_only [--float] PLUGIN INPUT
 *
 * Drives one decoder plugin through Open, Decode until the end flag, and
 * Close, the way kadex does, and throws every block away: what it costs is
 * the plugin's own decoding and nothing else. Prints the number of sample
 * bytes delivered, so a run can be checked against kadex's output size.
 *
 * Exit status: 0 decoded; 1 the plugin broke its own lengths; 2 usage,
 * load or open error.
 */
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kadex_plugin.h"

typedef int32_t (*EntryPoint)(DecoderModule*);

/* UTF-8 to the zero-terminated UTF-16 the plugin takes. Benchmark inputs
 * have plain names, but a name outside ASCII still converts exactly. */
static KadexChar* Utf16(const char* in) {
  const size_t n = strlen(in);
  KadexChar* out = malloc((n + 1) * sizeof *out);
  if (out == NULL) return NULL;
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char b = (unsigned char)in[i];
    uint32_t c;
    int more;
    if (b < 0x80) { c = b; more = 0; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; more = 1; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; more = 2; }
    else { c = b & 0x07; more = 3; }
    ++i;
    for (; more > 0 && i < n; --more, ++i) c = (c << 6) | ((unsigned char)in[i] & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out[k++] = (KadexChar)(0xD800 + (c >> 10));
      out[k++] = (KadexChar)(0xDC00 + (c & 0x3FF));
    } else {
      out[k++] = (KadexChar)c;
    }
  }
  out[k] = 0;
  return out;
}

int main(int argc, char** argv) {
  int want_float = 0;
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--float") == 0) {
    want_float = 1;
    ++arg;
  }
  if (argc - arg != 2) {
    fprintf(stderr, "usage: decode_only [--float] PLUGIN INPUT\n");
    return 2;
  }
  void* library = dlopen(argv[arg], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "decode_only: %s\n", dlerror());
    return 2;
  }
  EntryPoint entry = (EntryPoint)dlsym(library, "ZorvikModules");
  DecoderModule module;
  memset(&module, 0, sizeof module);
  if (entry == NULL || entry(&module) == 0 || module.Open == NULL || module.Decode == NULL ||
      module.Close == NULL) {
    fprintf(stderr, "decode_only: %s has no usable ZorvikModules\n", argv[arg]);
    return 2;
  }
  KadexChar* path = Utf16(argv[arg + 1]);
  StreamInfo info;
  memset(&info, 0, sizeof info);
  info.Bits = want_float ? -32 : 0;
  if (path == NULL || module.Open(path, &info) == 0) {
    fprintf(stderr, "decode_only: the plugin can't open %s\n", argv[arg + 1]);
    return 2;
  }
  const uint32_t buffer_bytes = info.BufferBytes;
  void* host_buffer = NULL;
  if (buffer_bytes != 0 && (host_buffer = malloc(buffer_bytes)) == NULL) {
    module.Close(&info);
    fprintf(stderr, "decode_only: no memory for a %" PRIu32 "-byte buffer\n", buffer_bytes);
    return 2;
  }

  uint64_t total = 0;
  int32_t end = 0;
  void* buffer = host_buffer;
  int status = 0;
  do {
    const uint32_t count = module.Decode(buffer, &info, &end);
    if (buffer_bytes == 0) {
      if (info.DataPointer == NULL && info.DataBytes != 0) { status = 1; break; }
      buffer = info.DataPointer;
      total += info.DataBytes;
    } else {
      if (count > buffer_bytes) { status = 1; break; }
      total += count;
    }
  } while (end == 0);

  module.Close(&info);
  free(host_buffer);
  free(path);
  dlclose(library);
  if (status != 0) {
    fprintf(stderr, "decode_only: the plugin delivered a block outside its lengths\n");
    return status;
  }
  printf("%" PRIu64 "\n", total);
  return 0;
}
