# The Vorbis reference decoder (libvorbis and libvorbisfile).
build() {
  autotools_static --disable-docs --disable-examples --disable-oggtest
}
