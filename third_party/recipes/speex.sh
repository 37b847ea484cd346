# The Speex codec, in its default floating-point build (as Debian builds it
# for x86): the library alone, without the encoder and decoder programs.
build() {
  # Its warnings and notices (a damaged packet: "notification: Invalid mode
  # encountered") would go to standard error, which belongs to kadex; the
  # plugin reports the fault itself.
  export CFLAGS="$CFLAGS -DDISABLE_WARNINGS -DDISABLE_NOTIFICATIONS"
  autotools_static --disable-binaries
}
