# libmpg123 alone: none of the program's output modules.
build() {
  if [ -n "$HOST" ]; then
    lazy_path_functions || return
  fi
  autotools_static --disable-components --enable-libmpg123
}

# On Windows the file functions' path handling (compat.c) calls three
# functions of shlwapi.dll, which the plugin never reaches: it hands
# libmpg123 an open descriptor, not a path. Imported, shlwapi.dll comes with
# user32, gdi32, advapi32 and seven more, each loaded, and started, with
# the plugin: found in shlwapi.dll when first called instead, they cost
# nothing until then.
lazy_path_functions() {
  local file=src/compat/compat.c line='#include <shlwapi.h>'
  if [ "$(grep -cxF "$line" "$file")" != 1 ]; then
    echo "mpg123: \"$line\" is not once in $file" >&2
    return 1
  fi
  sed -i "\\|^$line\$|r /dev/stdin" "$file" <<'C'

/* shlwapi.dll's function NAME, the library loaded on the first call. */
static FARPROC shlwapi_function(const char *name)
{
	static HMODULE shlwapi;
	if(!shlwapi)
		shlwapi = LoadLibraryA("shlwapi.dll");
	return shlwapi ? GetProcAddress(shlwapi, name) : NULL;
}

static BOOL lazy_PathIsRelativeW(LPCWSTR path)
{
	BOOL (WINAPI *f)(LPCWSTR) = (void *)shlwapi_function("PathIsRelativeW");
	return f ? f(path) : TRUE;
}

static BOOL lazy_PathIsUNCW(LPCWSTR path)
{
	BOOL (WINAPI *f)(LPCWSTR) = (void *)shlwapi_function("PathIsUNCW");
	return f ? f(path) : FALSE;
}

static LPWSTR lazy_PathCombineW(LPWSTR out, LPCWSTR dir, LPCWSTR file)
{
	LPWSTR (WINAPI *f)(LPWSTR, LPCWSTR, LPCWSTR) = (void *)shlwapi_function("PathCombineW");
	return f ? f(out, dir, file) : NULL;
}

#define PathIsRelativeW lazy_PathIsRelativeW
#define PathIsUNCW lazy_PathIsUNCW
#define PathCombineW lazy_PathCombineW
C
}
