# libwavpack alone, the static decoding and encoding library: no programs,
# no manual pages, no test program.
build() {
  autotools_static --disable-apps --disable-man --disable-tests --disable-dsd
}
