// libavcodec's codec lookup, over the one codec this plugin holds: its own
// (allcodecs.c) lists every codec the library was built with, and linking
// it would bring them all in. libavcodec's generic code looks codecs up
// through these (the options' child classes, the context's description);
// the plugin itself hands its decoder over directly (vorbis_stream.cpp).
extern "C" {
#include <libavcodec/avcodec.h>
}

struct FFCodec;
extern "C" const FFCodec ff_vorbis_decoder;

// The decoder itself: an FFCodec starts with its AVCodec.
const AVCodec* VorbisDecoder() { return reinterpret_cast<const AVCodec*>(&ff_vorbis_decoder); }

extern "C" const AVCodec* av_codec_iterate(void** opaque) {
  if (*opaque != nullptr) return nullptr;
  *opaque = const_cast<AVCodec*>(VorbisDecoder());
  return VorbisDecoder();
}

extern "C" const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
  return id == AV_CODEC_ID_VORBIS ? VorbisDecoder() : nullptr;
}

// The plugin encodes nothing.
extern "C" const AVCodec* avcodec_find_encoder(enum AVCodecID) { return nullptr; }
