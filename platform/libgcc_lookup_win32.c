/* The 32-bit start-up code of every mingw-w64 program and DLL (libgcc's
 * crtbegin.o) asks GetModuleHandleA whether libgcc's DLL is loaded, so as to
 * register the file's unwind tables with that DLL's unwinder rather than
 * with the file's own. kadex.exe and the bundled plugins link libgcc
 * statically: their own unwinder, the one that will read those tables, is
 * the one to register with in any case. Under Wine, asking for a module
 * that isn't loaded searches the whole DLL path, about 2 ms at every load of
 * every such file.
 *
 * The link (-Wl,--wrap, cmake/KadexWindowsImage.cmake) hands every call of
 * the file through its GetModuleHandleA import to ModuleHandle, which
 * answers "not loaded" for libgcc's DLL alone and asks the system for any
 * other. */
#include <windows.h>

extern HMODULE(WINAPI* system_module_handle)(LPCSTR) __asm__("___real__imp__GetModuleHandleA@4");

static HMODULE WINAPI ModuleHandle(LPCSTR name) {
  if (name != NULL && lstrcmpiA(name, "libgcc_s_dw2-1.dll") == 0) return NULL;
  return system_module_handle(name);
}

HMODULE(WINAPI* wrapped_module_handle)(LPCSTR) __asm__("___wrap__imp__GetModuleHandleA@4") = ModuleHandle;
