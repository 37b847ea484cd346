# The FLAC reference library, C API only (no programs, no C++ wrapper).
build() {
  # Debian's patches touch the automake inputs.
  autoreconf -fi
  # The stack protector would need libssp beside a Windows DLL.
  autotools_static --disable-cpplibs --disable-programs --disable-examples --disable-doxygen-docs \
    --disable-xmms-plugin --disable-oggtest --disable-stack-smash-protection
}
