/* The C interface used from C: a page from a file and the same page from
 * memory, the defaults, an option, a failed page and refused arguments.
 * Usage: capi_c_test SITE_DIR (examples/site). Exits 0 when every check
 * holds, else prints the failed checks. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quenlaris/quenlaris.h"

/* Counts failed checks; CHECK never stops the run, so every later check still executes, and main
   returns 1 whenever this is nonzero. */
static int failures = 0;

/* Prints the failed expression with file, line and the library's last error text, then counts it
   instead of aborting; the do-while makes the macro a single statement. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s (%s)\n", __FILE__, __LINE__, \
              #condition, quenlaris_last_error());                    \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Returns a malloc'd buffer that the caller frees, with size set to the bytes actually read; NULL
   when the file cannot be opened or the buffer not allocated. No terminator is written, so callers
   go by size. */
static char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  char* bytes = NULL;
  long length;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 &&
      fseek(f, 0, SEEK_SET) == 0) {
    bytes = malloc((size_t)length + 1);
    if (bytes != NULL) *size = fread(bytes, 1, (size_t)length, f);
  }
  fclose(f);
  return bytes;
}

/* Callback for quenlaris_extract_each: context points to a size_t that is incremented only for
   queued-link events, so the total can be compared with the link count from quenlaris_extract. */
static void count_link(void* context, const quenlaris_link* link) {
  if (link->event == QUENLARIS_LINK_QUEUED) ++*(size_t*)context;
}

int main(int argc, char** argv) {
  char path[4096];
  const char* url = "http://www.example.test/index.html";
  quenlaris_options options;
  quenlaris_extractor* extractor = NULL;
  quenlaris_extractor* refused = NULL;
  quenlaris_result* from_file = NULL;
  quenlaris_result* from_bytes = NULL;
  quenlaris_page page;
  size_t file_count = 0, bytes_count = 0, callback_count = 0, i, size = 0;
  const quenlaris_link* file_links;
  const quenlaris_link* bytes_links;
  char* bytes;

  if (argc != 2) {
    fprintf(stderr, "usage: capi_c_test SITE_DIR\n");
    return 2;
  }
  snprintf(path, sizeof path, "%s/index.html", argv[1]);

  quenlaris_options_init(&options);
  options.normalize = true;
  CHECK(quenlaris_extractor_new(&options, &extractor) == QUENLARIS_OK);

  /* Zeroing leaves bytes and size empty, so this first extraction reads the page through path. */
  memset(&page, 0, sizeof page);
  page.path = path;
  page.url = url;
  page.url_size = strlen(url);
  CHECK(quenlaris_extract(extractor, &page, &from_file) == QUENLARIS_OK);
  file_links = quenlaris_result_links(from_file, &file_count);
  CHECK(file_count > 0);
  CHECK(quenlaris_result_outcome(from_file)->done);
  /* Every link must be queued; its url size must equal strlen, so data ends in a NUL with none
     inside; its normalized form must be absolute http; and its offsets must be positive and
     ordered. */
  for (i = 0; i < file_count; ++i) {
    CHECK(file_links[i].event == QUENLARIS_LINK_QUEUED);
    CHECK(strlen(file_links[i].url.data) == file_links[i].url.size);
    CHECK(strncmp(file_links[i].normalized.data, "http://", 7) == 0);
    CHECK(file_links[i].start > 0 && file_links[i].end >= file_links[i].start);
  }

  /* Same page again from memory, with path cleared and the same extractor reused; the links must
     match the file's link for link, in order. */
  bytes = read_file(path, &size);
  CHECK(bytes != NULL);
  page.path = NULL;
  page.bytes = bytes;
  page.size = size;
  CHECK(quenlaris_extract(extractor, &page, &from_bytes) == QUENLARIS_OK);
  bytes_links = quenlaris_result_links(from_bytes, &bytes_count);
  CHECK(bytes_count == file_count);
  /* Bounded by both counts so that a count mismatch, already reported above, cannot read past the
     shorter array. */
  for (i = 0; i < bytes_count && i < file_count; ++i) {
    CHECK(strcmp(bytes_links[i].url.data, file_links[i].url.data) == 0);
    CHECK(bytes_links[i].line == file_links[i].line);
  }
  /* The callback form over the in-memory page must report as many queued links as the file
     extraction returned. */
  CHECK(quenlaris_extract_each(extractor, &page, count_link, &callback_count,
                               NULL) == QUENLARIS_OK);
  CHECK(callback_count == file_count);
  quenlaris_result_free(from_bytes);
  quenlaris_result_free(from_file);
  free(bytes);

  /* A page that is not there: its error, and a result all the same. */
  snprintf(path, sizeof path, "%s/no-such-page.html", argv[1]);
  /* bytes and size are reset so the extraction goes by path to a file that is not there. */
  page.path = path;
  page.bytes = NULL;
  page.size = 0;
  /* A page error still yields a result whose outcome carries fixed error number and step values
     and done false; the last error text must contain that number too. */
  CHECK(quenlaris_extract(extractor, &page, &from_file) ==
        QUENLARIS_PAGE_ERROR);
  CHECK(from_file != NULL);
  if (from_file != NULL) {
    CHECK(quenlaris_result_outcome(from_file)->error_number == 53);
    CHECK(quenlaris_result_outcome(from_file)->error_step == 82);
    CHECK(!quenlaris_result_outcome(from_file)->done);
    quenlaris_result_free(from_file);
  }
  CHECK(strstr(quenlaris_last_error(), "53") != NULL);

  /* Refused arguments. */
  CHECK(quenlaris_extract(NULL, &page, &from_file) ==
        QUENLARIS_INVALID_ARGUMENT);
  /* A NULL extractor and a NULL page are both refused. */
  CHECK(quenlaris_extract(extractor, NULL, &from_file) ==
        QUENLARIS_INVALID_ARGUMENT);
  /* A url that does not parse is refused, and the out pointer must come back NULL rather than
     keeping the result freed earlier. */
  page.url = "not a url";
  page.url_size = strlen(page.url);
  CHECK(quenlaris_extract(extractor, &page, &from_file) ==
        QUENLARIS_INVALID_ARGUMENT);
  CHECK(from_file == NULL);
  /* NULL options are refused and leave the out pointer NULL, while freeing a NULL extractor is
     accepted. */
  CHECK(quenlaris_extractor_new(NULL, &refused) == QUENLARIS_INVALID_ARGUMENT);
  CHECK(refused == NULL);
  CHECK(quenlaris_extractor_free(NULL) == QUENLARIS_OK);

  CHECK(quenlaris_extractor_free(extractor) == QUENLARIS_OK);
  CHECK(strlen(quenlaris_version()) > 0);

  /* Many names at once: literals and the empty name need no server. */
  {
    /* Results are indexed like names; the defaults are checked first, and the empty name gets a
       fixed error number instead of an address. */
    const char* names[] = {"10.0.0.1", "", "192.0.2.9"};
    quenlaris_lookup_result results[3];
    quenlaris_lookup_options lookup_options;
    quenlaris_lookup_options_init(&lookup_options);
    CHECK(lookup_options.concurrency == 256);
    CHECK(lookup_options.timeout_ms == 2000);
    CHECK(lookup_options.tries == 2);
    CHECK(lookup_options.servers == NULL);
    CHECK(quenlaris_lookup_many(names, 3, &lookup_options, results) ==
          QUENLARIS_OK);
    CHECK(strcmp(results[0].address, "10.0.0.1") == 0);
    CHECK(results[1].error_number == -21001);
    CHECK(strcmp(results[2].address, "192.0.2.9") == 0);
    /* With one entry NULL, the whole call is refused, even with NULL options. */
    names[1] = NULL;
    CHECK(quenlaris_lookup_many(names, 3, NULL, results) ==
          QUENLARIS_INVALID_ARGUMENT);
  }
  /* Prints the file extraction's link count only when every check held. */
  if (failures == 0) printf("ok: %zu links\n", file_count);
  return failures == 0 ? 0 : 1;
}
