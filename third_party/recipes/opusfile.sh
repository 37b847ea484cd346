# Ogg Opus files on libopus: seeking, chained links, gain. No HTTP streams.
build() {
  autotools_static --disable-http --disable-examples --disable-doc
}
