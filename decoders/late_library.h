// A shared library that a Linux-only plugin loads at its first Open rather
// than with the plugin, and the functions of it the plugin calls, found by
// name:
//
//   #define KADEX_FOO_FUNCTIONS(X) X(foo_open) X(foo_read) X(foo_close)
//   struct FooLibrary {
//     void* handle = nullptr;
//     KADEX_FOO_FUNCTIONS(KADEX_LATE_POINTER)
//   };
//   FooLibrary foo;
//   bool Load() {
//     return kadex_plugin::LoadOnce(foo, "libfoo.so.1", [](FooLibrary& library) {
//       return KADEX_FOO_FUNCTIONS(KADEX_LATE_FIND) true;
//     });
//   }
//
// The library stays loaded to the end of the process (RTLD_NODELETE), the
// plugin unloaded or not: such libraries bring others with them (the
// shared C++ runtime, audio drivers) that leave handlers behind, and a
// process that unloaded them crashed at its exit. A plugin that loads and
// unloads its library itself (10-sndfile) uses FindFunction alone.
#ifndef KADEX_DECODERS_LATE_LIBRARY_H_
#define KADEX_DECODERS_LATE_LIBRARY_H_

#include <dlfcn.h>

// A member pointer to the library's function `name`, of its own type.
#define KADEX_LATE_POINTER(name) decltype(&::name) name = nullptr;
// Inside LoadOnce's lookup: finds `name` in `library`, and goes on to the
// next only when it is there.
#define KADEX_LATE_FIND(name) kadex_plugin::FindFunction(library.handle, #name, &library.name) &&

namespace kadex_plugin {

template <typename Function>
bool FindFunction(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return *function != nullptr;
}

// Loads `library` once: its handle, and the functions `find` looks up in it.
// False, with `library` left as it was, when the library isn't installed or
// lacks one of them.
template <typename Library, typename Find>
bool LoadOnce(Library& library, const char* soname, Find find) {
  if (library.handle != nullptr) return true;
  Library found;
  found.handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (found.handle == nullptr) return false;
  if (!find(found)) {
    dlclose(found.handle);
    return false;
  }
  library = found;
  return true;
}

}  // namespace kadex_plugin

#endif  // KADEX_DECODERS_LATE_LIBRARY_H_
