# The Ogg container, for the Vorbis, Opus and FLAC libraries.
build() {
  autotools_static
}
