/* The C library's resolver in many threads: the names of a file (one a
 * line), THREADS getaddrinfo calls at once, one line per name on standard
 * output, "NAME<TAB>ADDRESS" or "NAME<TAB>-" (the first IPv4 address, in
 * the order the names end). A peer of `quenlaris lookup` in the resolver
 * benchmark.
 * Usage: getaddrinfo_threads FILE THREADS
 * Build: cc -O2 -pthread -o getaddrinfo_threads getaddrinfo_threads.c */
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static char **names;
static size_t count;
static size_t next_name;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void *work(void *unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    size_t i = next_name++;
    pthread_mutex_unlock(&lock);
    if (i >= count) return NULL;
    /* No AI_ADDRCONFIG: the answer alone decides, as in the other tools. */
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *result = NULL;
    char text[INET_ADDRSTRLEN] = "-";
    if (getaddrinfo(names[i], NULL, &hints, &result) == 0 && result) {
      const struct sockaddr_in *in = (const struct sockaddr_in *)result->ai_addr;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    }
    if (result) freeaddrinfo(result);
    pthread_mutex_lock(&lock);
    printf("%s\t%s\n", names[i], text);
    pthread_mutex_unlock(&lock);
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: getaddrinfo_threads FILE THREADS\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  int threads = atoi(argv[2]);
  if (!in || threads < 1) {
    fprintf(stderr, "getaddrinfo_threads: cannot read %s or bad THREADS\n", argv[1]);
    return 2;
  }
  size_t capacity = 1024;
  names = malloc(capacity * sizeof *names);
  char *line = NULL;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&line, &size, in)) >= 0) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
    if (length == 0) continue;
    if (count == capacity) names = realloc(names, (capacity *= 2) * sizeof *names);
    names[count++] = strdup(line);
  }
  free(line);
  fclose(in);
  pthread_t *ids = malloc((size_t)threads * sizeof *ids);
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, work, NULL);
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  return 0;
}
