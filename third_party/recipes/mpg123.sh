# libmpg123 alone: none of the program's output modules.
build() {
  autotools_static --disable-components --enable-libmpg123
}
