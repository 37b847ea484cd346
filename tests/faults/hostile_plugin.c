/* A plugin whose function table is incomplete, one way per build, picked by
 * one HOSTILE_* macro:
 *   HOSTILE_NULL_OPEN, HOSTILE_NULL_DECODE, HOSTILE_NULL_CLOSE,
 *   HOSTILE_NULL_SUMMARY, HOSTILE_NULL_EXTENSIONS  that slot set to null
 *   HOSTILE_UNFILLED_CLOSE                          Close never written, so
 *                                                   the host's record keeps
 *                                                   whatever it held before
 * Otherwise it is a plain plugin for "*.hst": 2 channels, 16 bits,
 * 44100 Hz, one block of four bytes 01 02 03 04 in the host's buffer. */
#include "kadex_plugin.h"

#ifdef _WIN32
#define TEXT16(s) L##s
#else
#define TEXT16(s) u##s
#endif

static const KadexChar* KADEX_CALL GetSummary(void) { return TEXT16("hostile plugin"); }
static const KadexChar* KADEX_CALL GetExtensions(void) { return TEXT16("*.hst"); }

static int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  (void)path;
  info->Channels = 2;
  info->Bits = 16;
  info->SampleRate = 44100;
  info->BufferBytes = 4;
  return 1;
}

static uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  unsigned char* out = (unsigned char*)buffer;
  (void)info;
  out[0] = 1;
  out[1] = 2;
  out[2] = 3;
  out[3] = 4;
  *end = 1;
  return 4;
}

static int32_t KADEX_CALL Close(StreamInfo* info) {
  (void)info;
  return 1;
}

KADEX_EXPORT int32_t KADEX_CALL ZorvikModules(DecoderModule* module) {
  module->GetSummary = GetSummary;
  module->GetExtensions = GetExtensions;
  module->Open = Open;
  module->Decode = Decode;
#ifndef HOSTILE_UNFILLED_CLOSE
  module->Close = Close;
#else
  (void)Close;
#endif
#if defined(HOSTILE_NULL_OPEN)
  module->Open = 0;
#elif defined(HOSTILE_NULL_DECODE)
  module->Decode = 0;
#elif defined(HOSTILE_NULL_CLOSE)
  module->Close = 0;
#elif defined(HOSTILE_NULL_SUMMARY)
  module->GetSummary = 0;
#elif defined(HOSTILE_NULL_EXTENSIONS)
  module->GetExtensions = 0;
#endif
  return 1;
}
