/* Ceiling for bench/compare.sh: reads every page of the manifest and counts
 * its "<" bytes with memchr, one line per page. No parser can do less and
 * still look at every byte once.
 *
 * Usage: memchr_count MANIFEST  (lines of PAGE<TAB>URL, PAGE absolute)
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: memchr_count MANIFEST\n");
    return 2;
  }
  FILE *manifest = fopen(argv[1], "r");
  if (manifest == NULL) {
    perror(argv[1]);
    return 2;
  }
  char *line = NULL;
  size_t cap = 0;
  ssize_t len;
  char *buf = NULL;
  size_t buf_cap = 0;
  long total = 0;
  while ((len = getline(&line, &cap, manifest)) > 0) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) continue;
    *tab = '\0';
    int fd = open(line, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      perror(line);
      if (fd >= 0) close(fd);
      continue;
    }
    size_t size = (size_t)st.st_size;
    if (size > buf_cap) {
      free(buf);
      buf_cap = size;
      buf = malloc(buf_cap);
      if (buf == NULL) return 1;
    }
    size_t got = 0;
    ssize_t n;
    while (got < size && (n = read(fd, buf + got, size - got)) > 0) got += (size_t)n;
    close(fd);
    long count = 0;
    for (const char *p = buf, *end = buf + got;
         (p = memchr(p, '<', (size_t)(end - p))) != NULL; ++p) {
      ++count;
    }
    printf("{\"page\":\"%s\",\"lt\":%ld}\n", line, count);
    total += count;
  }
  free(buf);
  free(line);
  fclose(manifest);
  fprintf(stderr, "lt %ld\n", total);
  return 0;
}
