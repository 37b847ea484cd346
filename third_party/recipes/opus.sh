# The Opus codec, in its default floating-point build.
build() {
  autotools_static --disable-doc --disable-extra-programs --disable-stack-protector
}
