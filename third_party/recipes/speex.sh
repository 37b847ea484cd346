# The Speex codec, in its default floating-point build (as Debian builds it
# for x86): the library alone, without the encoder and decoder programs.
build() {
  autotools_static --disable-binaries
}
