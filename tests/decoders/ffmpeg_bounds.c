/* The bounds the plugin's copy of libavutil keeps, shown on one line of
 * numbers for the tests to compare:
 *   ffmpeg_bounds held BOUND SIZE  the blocks of SIZE bytes that fit under a
 *       bound on the whole of BOUND bytes, then whether one more fits once
 *       one is freed, whether a block may grow past the bound (0) and still
 *       holds its bytes after the refusal (1), and whether it grows once the
 *       others are gone; then how many allocations were counted as
 *       failed (the one that found the bound full, and the growth);
 *   ffmpeg_bounds dict COUNT  the entries a dictionary keeps of COUNT
 *       distinct keys, then whether its first key can still be removed and
 *       whether a key can be set again after that. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavutil/dict.h>
#include <libavutil/mem.h>

#define MOST_BLOCKS 4096

static int held(size_t bound, size_t size) {
  static void* blocks[MOST_BLOCKS];
  int n = 0;
  av_max_alloc_total(bound);
  const size_t failed_before = av_alloc_failures();
  while (n < MOST_BLOCKS && (blocks[n] = av_malloc(size)) != NULL) memset(blocks[n++], 1, size);
  if (n == 0) {
    printf("0 0 0 0 0 %lu\n", (unsigned long)(av_alloc_failures() - failed_before));
    return 0;
  }
  av_freep(&blocks[--n]);
  void* again = av_malloc(size);
  const int refilled = again != NULL;
  /* The first block grown by the bound itself: never fits beside the rest. */
  void* grown = av_realloc(blocks[0], bound);
  const int refused = grown == NULL;
  unsigned char* first = blocks[0];
  const int kept = first[0] == 1 && first[size - 1] == 1;
  av_free(again);
  for (int k = 1; k < n; ++k) av_freep(&blocks[k]);
  grown = av_realloc(blocks[0], size * 2);
  const int regrown = grown != NULL;
  av_free(grown != NULL ? grown : blocks[0]);
  printf("%d %d %d %d %d %lu\n", n + 1, refilled, !refused, kept, regrown,
         (unsigned long)(av_alloc_failures() - failed_before));
  return 0;
}

static int dict(int count) {
  AVDictionary* d = NULL;
  char key[32];
  for (int k = 0; k < count; ++k) {
    snprintf(key, sizeof key, "K%07d", k);
    if (av_dict_set(&d, key, "v", 0) < 0) return 1;
  }
  const int kept = av_dict_count(d);
  av_dict_set(&d, "K0000000", NULL, 0);
  const int removed = av_dict_get(d, "K0000000", NULL, 0) == NULL;
  av_dict_set(&d, "again", "v", 0);
  const int set_again = av_dict_get(d, "again", NULL, 0) != NULL;
  av_dict_free(&d);
  printf("%d %d %d\n", kept, removed, set_again);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "held") == 0) return held(strtoull(argv[2], NULL, 10), strtoull(argv[3], NULL, 10));
  if (argc == 3 && strcmp(argv[1], "dict") == 0) return dict(atoi(argv[2]));
  fprintf(stderr, "usage: ffmpeg_bounds held BOUND SIZE | dict COUNT\n");
  return 2;
}
