# libopenmpt alone, the static C and C++ library: no player, no examples,
# no test suite, and none of the optional libraries (zlib, mpg123, Ogg and
# Vorbis, which only a few compressed sample formats inside modules use;
# the audio outputs and file writers belong to the player).
build() {
  ./configure --prefix="$PREFIX" ${HOST:+--host=$HOST} --disable-shared --enable-static \
    --disable-openmpt123 --disable-examples --disable-tests --disable-doxygen-doc \
    --without-zlib --without-mpg123 --without-ogg --without-vorbis --without-vorbisfile \
    --without-pulseaudio --without-portaudio --without-portaudiocpp --without-sdl2 \
    --without-sndfile --without-flac
  # Every source file includes common/stdafx.h first, and reading it was
  # about two fifths of compiling one: it is precompiled once, with the
  # library's own compile command, where each file's #include finds it
  # (gcc takes stdafx.h.gch beside the header, and the header itself
  # wherever the flags differ, so the objects stay what they were).
  printf '%s\n\t%s\n' 'common/stdafx.h.gch: common/stdafx.h' \
    '$(CXX) $(DEFS) $(DEFAULT_INCLUDES) $(INCLUDES) $(libopenmpt_la_CPPFLAGS) $(CPPFLAGS) $(libopenmpt_la_CXXFLAGS) $(CXXFLAGS) -x c++-header -o $@ $<' \
    >precompiled.mk
  make -f Makefile -f precompiled.mk common/stdafx.h.gch
  # The sound library's own sources, 93 files, compile as two: its format
  # loaders, and the rest. Their files keep their names apart (the
  # loaders' ValidateHeader overloads each take the format's own header
  # type). Built by build.sh for the 32-bit Windows target on 7 cores, the
  # library took 608 CPU-s as its own build makes it, 530 with the
  # precompiled header and 255 with both.
  unite soundlib/Load_*.cpp
  unite $(ls soundlib/*.cpp | grep -v '^soundlib/Load_')
  make -j"$JOBS"
  make install
}

# unite FILE...: the files compile as one, the first: each file's text moves
# beside it (to FILE.part, where its own #includes still resolve), the first
# includes them all in order, and the others are left empty.
unite() {
  local file
  for file; do
    mv "$file" "$file.part"
    : >"$file"
  done
  for file; do printf '#include "%s.part"\n' "${file##*/}"; done >"$1"
}
