/* Preloaded into kadex, makes every open of an unnamed file (O_TMPFILE)
 * fail as a file system without them does (EOPNOTSUPP), so that the output
 * takes the hidden-name path. Every other open goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);

/* O_TMPFILE carries O_DIRECTORY; the bits of its own are what tell it. */
static int unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || unnamed(flags) ? (mode_t)va_arg(args, int) : 0;
}

/* NAME(PARAMETERS) fails an unnamed file's open, and passes anything else
 * on to the next definition of NAME with ARGUMENTS. */
#define WRAP(name, type, parameters, arguments)              \
  int name parameters {                                       \
    va_list rest;                                             \
    va_start(rest, flags);                                    \
    const mode_t mode = mode_of(flags, rest);                 \
    va_end(rest);                                             \
    if (unnamed(flags)) {                                     \
      errno = EOPNOTSUPP;                                     \
      return -1;                                              \
    }                                                         \
    static type next;                                         \
    if (!next) next = (type)dlsym(RTLD_NEXT, #name);          \
    return next arguments;                                    \
  }

WRAP(open, open_function, (const char* path, int flags, ...), (path, flags, mode))
WRAP(open64, open_function, (const char* path, int flags, ...), (path, flags, mode))
WRAP(openat, openat_function, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
WRAP(openat64, openat_function, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
