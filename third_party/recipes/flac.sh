# The FLAC reference library, C API only (no programs, no C++ wrapper).
build() {
  # Debian's patches touch the automake inputs.
  autoreconf -fi
  # -O3, as libFLAC's own configure would have it before our -O2 came
  # after: the residual decoding gets quicker (bytes the same).
  export CFLAGS="${CFLAGS/-O2/-O3}"
  # The stack protector would need libssp beside a Windows DLL.
  autotools_static --disable-cpplibs --disable-programs --disable-examples --disable-doxygen-docs \
    --disable-xmms-plugin --disable-oggtest --disable-stack-smash-protection
}
