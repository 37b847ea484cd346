# The Opus codec, in its default floating-point build.
build() {
  # configure adds _FORTIFY_SOURCE when it isn't set; on Windows its checked
  # string functions would need libssp's DLL beside the plugin.
  [ -z "$HOST" ] || export CFLAGS="$CFLAGS -D_FORTIFY_SOURCE=0"
  # -O3 vectorises more of the decoder's loops (same results: no
  # reassociation, no fused multiply-adds on these targets).
  export CFLAGS="${CFLAGS/-O2/-O3}"
  autotools_static --disable-doc --disable-extra-programs --disable-stack-protector
}
