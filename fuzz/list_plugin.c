/* A plugin whose extension list the path-rules target sets before each run.
 * The target keeps it loaded the whole time, so the host's own load of it
 * finds the same copy (and the same list). It opens nothing. */
#include "kadex_plugin.h"

static const KadexChar kEmpty[] = {0};
static const KadexChar* extensions = kEmpty;

KADEX_EXPORT void FuzzSetExtensions(const KadexChar* list) { extensions = list != NULL ? list : kEmpty; }

static const KadexChar* KADEX_CALL GetSummary(void) { return kEmpty; }
static const KadexChar* KADEX_CALL GetExtensions(void) { return extensions; }
static int32_t KADEX_CALL Open(const KadexChar* path, StreamInfo* info) {
  (void)path;
  (void)info;
  return 0;
}
static uint32_t KADEX_CALL Decode(void* buffer, StreamInfo* info, int32_t* end) {
  (void)buffer;
  (void)info;
  *end = 1;
  return 0;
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
  module->Close = Close;
  module->Reserved[0] = NULL;
  module->Reserved[1] = NULL;
  return 1;
}
