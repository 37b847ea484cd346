# FFmpeg's libavformat, libavcodec and libavutil, audio only: every audio
# decoder, the demuxers of audio files and of the common containers that
# carry a soundtrack, their parsers, and the file protocol. LGPL (neither
# --enable-gpl nor --enable-nonfree), nothing found on the build machine
# (--disable-autodetect), no programs, devices, network, filters or scalers.
# libswresample is there for the Opus decoder alone, which resamples inside
# with it; the plugin converts the samples itself. The x86 assembly is
# built with nasm on both targets: measured natively on five minutes of
# stereo, it decodes AAC 1.6 times, WMA 1.7, AC-3 1.3 and Opus 1.2 times
# as fast; the lossless decoders gain 7 % at most.

# Every audio decoder but those that need an outside library.
ffmpeg_decoders="
  aac aac_fixed aac_latm ac3 ac3_fixed acelp_kelvin
  adpcm_4xm adpcm_adx adpcm_afc adpcm_agm adpcm_aica adpcm_argo adpcm_ct
  adpcm_dtk adpcm_ea adpcm_ea_maxis_xa adpcm_ea_r1 adpcm_ea_r2 adpcm_ea_r3
  adpcm_ea_xas adpcm_g722 adpcm_g726 adpcm_g726le adpcm_ima_acorn
  adpcm_ima_alp adpcm_ima_amv adpcm_ima_apc adpcm_ima_apm adpcm_ima_cunning
  adpcm_ima_dat4 adpcm_ima_dk3 adpcm_ima_dk4 adpcm_ima_ea_eacs
  adpcm_ima_ea_sead adpcm_ima_iss adpcm_ima_moflex adpcm_ima_mtf
  adpcm_ima_oki adpcm_ima_qt adpcm_ima_rad adpcm_ima_smjpeg adpcm_ima_ssi
  adpcm_ima_wav adpcm_ima_ws adpcm_ms adpcm_mtaf adpcm_psx adpcm_sbpro_2
  adpcm_sbpro_3 adpcm_sbpro_4 adpcm_swf adpcm_thp adpcm_thp_le adpcm_vima
  adpcm_xa adpcm_yamaha adpcm_zork
  alac als amrnb amrwb ape aptx aptx_hd atrac1 atrac3 atrac3al atrac3p
  atrac3pal atrac9 binkaudio_dct binkaudio_rdft bmv_audio comfortnoise cook
  dca derf_dpcm dfpwm dolby_e dsd_lsbf dsd_lsbf_planar dsd_msbf
  dsd_msbf_planar dsicinaudio dss_sp dst dvaudio eac3 eightsvx_exp
  eightsvx_fib evrc fastaudio flac g723_1 g729 gremlin_dpcm gsm gsm_ms hca
  hcom iac ilbc imc interplay_acm interplay_dpcm mace3 mace6 metasound mlp
  mp1 mp1float mp2 mp2float mp3 mp3adu mp3adufloat mp3float mp3on4
  mp3on4float mpc7 mpc8 msnsiren nellymoser on2avc opus paf_audio
  pcm_alaw pcm_bluray pcm_dvd pcm_f16le pcm_f24le pcm_f32be pcm_f32le
  pcm_f64be pcm_f64le pcm_lxf pcm_mulaw pcm_s16be pcm_s16be_planar
  pcm_s16le pcm_s16le_planar pcm_s24be pcm_s24daud pcm_s24le
  pcm_s24le_planar pcm_s32be pcm_s32le pcm_s32le_planar pcm_s64be pcm_s64le
  pcm_s8 pcm_s8_planar pcm_sga pcm_u16be pcm_u16le pcm_u24be pcm_u24le
  pcm_u32be pcm_u32le pcm_u8 pcm_vidc
  qcelp qdm2 qdmc ra_144 ra_288 ralf roq_dpcm s302m sbc sdx2_dpcm shorten
  sipr siren smackaud sol_dpcm sonic speex tak truehd truespeech tta twinvq
  vmdaudio vorbis wavpack wmalossless wmapro wmav1 wmav2 wmavoice ws_snd1
  xan_dpcm xma1 xma2
"

# Audio file formats, then the containers that carry audio beside video
# (whose video streams the plugin never decodes).
ffmpeg_demuxers="
  aac ac3 ace acm act adp ads adx aea afc aiff aix alp amr amrnb amrwb apc
  ape apm aptx aptx_hd argo_asf argo_cvg ast au avr bfstm binka bit boa
  brstm caf daud dcstr derf dfpwm dsf dss dts dtshd eac3 epaf flac fsb fwse
  g722 g723_1 g726 g726le g729 genh gsm hca hcom iff ilbc ircam iss kvag
  loas luodat mca mlp mmf mp3 mpc mpc8 msf msp mtaf musx nistsphere nsp oma
  pp_bnk pvf qcp redspark rsd rso s337m sbc scd sdx sds shorten sln sol sox
  spdif svag svs tak truehd tta vag voc vpk vqf w64 wav wsaud wsd wv wve xa
  xvag xwma
  asf avi flv matroska mov mpegps mpegts mxf nut ogg rm wtv
"

ffmpeg_parsers="
  aac aac_latm ac3 adx amr cook dca dolby_e dvaudio flac g723_1 g729 gsm mlp
  mpegaudio opus sbc sipr tak vorbis xma
"

# correct FILE WHAT OLD NEW: replaces the one OLD in FILE (of the unpacked
# source) by NEW; stops the build when OLD isn't there once (another
# version of the source), rather than build without the correction.
correct() {
  local file=$1 what=$2 old=$3 new=$4 text
  text=$(<"$file")
  local rest=${text#*"$old"}
  if [ "$rest" = "$text" ] || [ "${rest#*"$old"}" != "$rest" ]; then
    echo "ffmpeg: the text to correct ($what) is not once in $file" >&2
    return 1
  fi
  printf '%s\n' "${text%%"$old"*}$new$rest" >"$file"
}

# The corrections the plugin relies on.
correct_source() {
  # What the libraries hold at once, bounded as a whole: av_max_alloc bounds
  # a single block, but a damaged file can declare many tables each under
  # that bound (an MP4 of 10 KB declaring 16 tracks of 11 M samples makes
  # 4 GB of index while it opens). Every block starts with a header of
  # ALIGN bytes holding its size, so that the pointer handed out keeps its
  # alignment and av_realloc and av_free know what they give back;
  # av_malloc, av_realloc and av_free are the only ways the libraries take
  # and give back heap memory. av_alloc_failures counts the allocations
  # refused, by the bounds or by the system: the plugin fails a conversion
  # during which any was (libavformat goes on without an index it could not
  # allocate, say).
  correct libavutil/mem.c "allocator, renamed" \
    $'void *av_malloc(size_t size)\n{' $'static void *raw_malloc(size_t size)\n{' || return
  correct libavutil/mem.c "reallocator, renamed" \
    $'void *av_realloc(void *ptr, size_t size)\n{' $'static void *raw_realloc(void *ptr, size_t size)\n{' || return
  correct libavutil/mem.c "accounting allocator" \
    $'void av_free(void *ptr)\n{\n#if HAVE_ALIGNED_MALLOC\n    _aligned_free(ptr);\n#else\n    free(ptr);\n#endif\n}' \
    "$(cat <<'C'
static void raw_free(void *ptr)
{
#if HAVE_ALIGNED_MALLOC
    _aligned_free(ptr);
#else
    free(ptr);
#endif
}

/* The bytes every block holds, its header included, and their bound. */
static atomic_size_t held_total = ATOMIC_VAR_INIT(0);
static atomic_size_t max_total = ATOMIC_VAR_INIT(SIZE_MAX);
static atomic_size_t failures = ATOMIC_VAR_INIT(0);

size_t av_alloc_failures(void)
{
    return atomic_load_explicit(&failures, memory_order_relaxed);
}

static void *failed(void)
{
    atomic_fetch_add_explicit(&failures, 1, memory_order_relaxed);
    return NULL;
}

void av_max_alloc_total(size_t max)
{
    atomic_store_explicit(&max_total, max, memory_order_relaxed);
}

/* Counts `bytes` more held; 0, counting nothing, when that passes the bound. */
static int hold(size_t bytes)
{
    size_t before = atomic_fetch_add_explicit(&held_total, bytes, memory_order_relaxed);
    if (before + bytes < before ||
        before + bytes > atomic_load_explicit(&max_total, memory_order_relaxed)) {
        atomic_fetch_sub_explicit(&held_total, bytes, memory_order_relaxed);
        return 0;
    }
    return 1;
}

static void release(size_t bytes)
{
    atomic_fetch_sub_explicit(&held_total, bytes, memory_order_relaxed);
}

#define HEAD ALIGN

void *av_malloc(size_t size)
{
    char *base;
    if (size > atomic_load_explicit(&max_alloc_size, memory_order_relaxed) ||
        size > SIZE_MAX - HEAD || !hold(size + HEAD))
        return failed();
    base = raw_malloc(size + HEAD);
    if (!base) {
        release(size + HEAD);
        return failed();
    }
    memcpy(base, &size, sizeof(size));
    return base + HEAD;
}

void *av_realloc(void *ptr, size_t size)
{
    char *base = ptr ? (char *)ptr - HEAD : NULL;
    size_t old = 0, need;
    if (size > atomic_load_explicit(&max_alloc_size, memory_order_relaxed) || size > SIZE_MAX - HEAD)
        return failed();
    if (base) {
        memcpy(&old, base, sizeof(old));
        old += HEAD;
    }
    need = size + HEAD;
    if (need > old && !hold(need - old))
        return failed();
    base = raw_realloc(base, need);
    if (!base) {
        if (need > old)
            release(need - old);
        return failed();
    }
    if (need < old)
        release(old - need);
    memcpy(base, &size, sizeof(size));
    return base + HEAD;
}

void av_free(void *ptr)
{
    size_t size;
    if (!ptr)
        return;
    memcpy(&size, (char *)ptr - HEAD, sizeof(size));
    release(size + HEAD);
    raw_free((char *)ptr - HEAD);
}
C
)" || return
  correct libavutil/mem.h "bound on the whole" $'void av_max_alloc(size_t max);\n' \
    $'void av_max_alloc(size_t max);\n\n/**\n * Set the most bytes that all blocks allocated may hold at once; past it an\n * allocation fails as if the system had no memory. By default, no bound.\n */\nvoid av_max_alloc_total(size_t max);\n\n/**\n * The count of allocations that failed so far, refused by either bound or by\n * the system.\n */\nsize_t av_alloc_failures(void);\n' || return

  # A dictionary keeps at most 1024 entries: av_dict_set searches the whole
  # dictionary for the key before it adds one, so a file with N tags or
  # comments (a FLAC comment block of 160 000, 2 MB) costs time in N
  # squared. Once full, a dictionary takes no more keys and changes none it
  # has; removing one still works.
  correct libavutil/dict.c "entries bound" \
    $'    if (!(flags & AV_DICT_MULTIKEY)) {\n        tag = av_dict_get(m, key, NULL, flags);\n    }' \
    "$(cat <<'C'
    if (m && m->count >= 1024 && value) {
        if (flags & AV_DICT_DONT_STRDUP_KEY)
            av_free((void *)key);
        if (flags & AV_DICT_DONT_STRDUP_VAL)
            av_free((void *)value);
        return 0;
    }
    if (!(flags & AV_DICT_MULTIKEY)) {
        tag = av_dict_get(m, key, NULL, flags);
    }
C
)" || return
  # Each Vorbis comment is looked up in the dictionary before it goes in:
  # once the dictionary is full, the rest are left unread.
  correct libavformat/oggparsevorbis.c "comments past a full dictionary" \
    $'    while (end - p >= 4 && n > 0) {\n        s = bytestream_get_le32(&p);\n' \
    $'    while (end - p >= 4 && n > 0 && av_dict_count(*m) < 1024) {\n        s = bytestream_get_le32(&p);\n' || return
}

build() {
  correct_source || return
  local list=() name
  for name in $ffmpeg_decoders; do list+=(--enable-decoder="$name"); done
  for name in $ffmpeg_demuxers; do list+=(--enable-demuxer="$name"); done
  for name in $ffmpeg_parsers; do list+=(--enable-parser="$name"); done
  local target=()
  if [ -n "$HOST" ]; then
    # Windows threads need nothing beyond kernel32.
    target=(--enable-cross-compile --cross-prefix="$HOST-" --arch=x86 --target-os=mingw32 --enable-w32threads)
    # bcrypt.dll would serve av_get_random_seed alone, which no decoder or
    # demuxer here calls (AES-CTR's random IV, for encrypting); imported, it
    # loads with the plugin, and advapi32, sechost and ucrtbase with it.
    # configure has no option for it (and would take it, as a suggestion of
    # libavutil's, unless its check failed): the check gives way to a
    # plain "no", and the seed comes from the library's own sources.
    correct configure "no bcrypt" \
      $'check_lib bcrypt   "windows.h bcrypt.h"   BCryptGenRandom      -lbcrypt &&\n    check_cpp_condition bcrypt bcrypt.h "defined BCRYPT_RNG_ALGORITHM"\n' \
      $'disable bcrypt\n' || return
  else
    # glibc's threads live in libc itself: threading costs the plugin no
    # library of its own.
    target=(--enable-pic --enable-pthreads)
  fi
  # --disable-debug: the debug information is what CFLAGS asks for, not
  # configure's own -g, which would come after it.
  ./configure --prefix="$PREFIX" "${target[@]}" \
    --cc="$CC" --cxx="$CXX" --ar="$AR" --ranlib="$RANLIB" --nm="$NM" --strip="$STRIP" \
    --extra-cflags="$CFLAGS" --extra-ldflags="$LDFLAGS" --pkg-config=pkg-config --pkg-config-flags=--static \
    --enable-static --disable-shared --disable-autodetect --disable-debug \
    --disable-programs --disable-doc --disable-network --disable-everything \
    --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
    --enable-protocol=file "${list[@]}" | tee configure.out
  # configure only warns about a name it doesn't know, and quietly leaves
  # out a component whose dependency is missing; here either is a fault.
  if grep -q 'did not match anything' configure.out; then
    grep 'did not match anything' configure.out >&2
    return 1
  fi
  local missing=
  for name in $ffmpeg_decoders; do grep -q "ff_${name}_decoder\b" libavcodec/codec_list.c || missing+=" decoder:$name"; done
  for name in $ffmpeg_demuxers; do grep -q "ff_${name}_demuxer\b" libavformat/demuxer_list.c || missing+=" demuxer:$name"; done
  for name in $ffmpeg_parsers; do grep -q "ff_${name}_parser\b" libavcodec/parser_list.c || missing+=" parser:$name"; done
  if [ -n "$missing" ]; then
    echo "configure left out:$missing" >&2
    return 1
  fi
  make -j"$JOBS"
  make install
}
