/* Starts the commands bench/peers.py measures, one at a time, and answers
 * with what wait4 says of each: exit status, wall time, user and system
 * time, peak resident memory.
 *
 * A child's peak memory as wait4 gives it includes the peak of the process
 * it was started from, up to the exec: started from Python, every command
 * would peak at Python's ten-odd MiB. This program is linked statically and
 * keeps a few hundred KiB resident, less than any program it starts, so the
 * peak is the command's own; and since it stays up for the whole run, no
 * command pays for a wrapper's start as it would under time(1).
 *
 * Requests on standard input, each field ending in a NUL byte:
 *   cwd, stdout path ("" for /dev/null), the number of environment entries,
 *   the entries, the number of arguments, the arguments.
 * One answer line per request on standard output:
 *   "<exit status> <wall ns> <user us> <system us> <peak KiB>\n", the exit
 *   status negative for a signal; "error <errno>\n" when it couldn't start.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

static char* field(void) {
  char* line = NULL;
  size_t size = 0;
  if (getdelim(&line, &size, '\0', stdin) < 0) exit(0);
  return line;
}

static char** fields(void) {
  char* count_text = field();
  const long count = strtol(count_text, NULL, 10);
  free(count_text);
  char** list = calloc((size_t)count + 1, sizeof *list);
  for (long i = 0; i < count; ++i) list[i] = field();
  return list;
}

static void release(char** list) {
  for (char** p = list; *p; ++p) free(*p);
  free(list);
}

static long long since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start->tv_sec) * 1000000000LL + (now.tv_nsec - start->tv_nsec);
}

static void run(void) {
  char* cwd = field();
  char* out = field();
  char** env = fields();
  char** argv = fields();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, *out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  const int failed = posix_spawnp(&pid, argv[0], &actions, NULL, argv, env);
  if (failed) {
    printf("error %d\n", failed);
  } else {
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const long long wall = since(&start);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    printf("%d %lld %lld %lld %ld\n", code, wall,
           usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec,
           usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec, usage.ru_maxrss);
  }
  fflush(stdout);
  posix_spawn_file_actions_destroy(&actions);
  free(cwd);
  free(out);
  release(env);
  release(argv);
}

int main(void) {
  for (;;) run();
}
