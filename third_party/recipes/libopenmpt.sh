# libopenmpt alone, the static C and C++ library: no player, no examples,
# no test suite, and none of the optional libraries (zlib, mpg123, Ogg and
# Vorbis, which only a few compressed sample formats inside modules use;
# the audio outputs and file writers belong to the player).
build() {
  autotools_static --disable-openmpt123 --disable-examples --disable-tests --disable-doxygen-doc \
    --without-zlib --without-mpg123 --without-ogg --without-vorbis --without-vorbisfile \
    --without-pulseaudio --without-portaudio --without-portaudiocpp --without-sdl2 \
    --without-sndfile --without-flac
}
