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

build() {
  local list=() name
  for name in $ffmpeg_decoders; do list+=(--enable-decoder="$name"); done
  for name in $ffmpeg_demuxers; do list+=(--enable-demuxer="$name"); done
  for name in $ffmpeg_parsers; do list+=(--enable-parser="$name"); done
  local target=()
  if [ -n "$HOST" ]; then
    # Windows threads need nothing beyond kernel32.
    target=(--enable-cross-compile --cross-prefix="$HOST-" --arch=x86 --target-os=mingw32 --enable-w32threads)
  else
    # glibc's threads live in libc itself: threading costs the plugin no
    # library of its own.
    target=(--enable-pic --enable-pthreads)
  fi
  ./configure --prefix="$PREFIX" "${target[@]}" \
    --cc="$CC" --cxx="$CXX" --ar="$AR" --ranlib="$RANLIB" --nm="$NM" --strip="$STRIP" \
    --extra-cflags="$CFLAGS" --extra-ldflags="$LDFLAGS" --pkg-config=pkg-config --pkg-config-flags=--static \
    --enable-static --disable-shared --disable-autodetect \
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
