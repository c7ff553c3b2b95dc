/* capi_links: the links of every page of a manifest through the C
 * interface alone (quenlaris.h), one extractor reused for every page, with
 * the tag/attribute pairs and options of the command line's
 *   quenlaris extract --manifest FILE --format jsonl --spider-ext-domains
 *     --link a:href --link img:src --link link:href --link script:src
 *     --link frame:src --link iframe:src --link area:href
 * and the same JSON lines on standard output (one per link and one for the
 * end of each page), so that the two can be timed side by side and their
 * outputs compared byte for byte.
 *
 * Usage: capi_links [--count] MANIFEST
 *   MANIFEST: tab-separated, the columns a header line names "file" and
 *   "url", or else the first two; a file is opened as written (relative to
 *   the current directory), as the command line opens it; blank lines and
 *   lines that begin with '#' are skipped.
 *   --count: print only the number of links.
 * Exits 1 when a page could not be read or reported an error, 2 on a usage
 * or manifest error. C99. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quenlaris/quenlaris.h"

/* A growing byte buffer: each page's lines are written out at once. */
typedef struct buffer {
  char* data;
  size_t size;
  size_t capacity;
} buffer;

static void die(const char* message) {
  fprintf(stderr, "capi_links: %s\n", message);
  exit(2);
}

static void reserve(buffer* b, size_t more) {
  size_t capacity;
  char* data;
  if (b->size + more <= b->capacity) return;
  capacity = b->capacity == 0 ? 65536 : b->capacity;
  while (capacity < b->size + more) capacity *= 2;
  data = (char*)realloc(b->data, capacity);
  if (data == NULL) die("out of memory");
  b->data = data;
  b->capacity = capacity;
}

static void put(buffer* b, const char* text, size_t size) {
  reserve(b, size);
  memcpy(b->data + b->size, text, size);
  b->size += size;
}

static void put_text(buffer* b, const char* text) {
  put(b, text, strlen(text));
}

static void put_int(buffer* b, long value) {
  char digits[24];
  size_t n = 0;
  unsigned long magnitude =
      value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  do {
    digits[sizeof digits - 1 - n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[sizeof digits - 1 - n++] = '-';
  put(b, digits + sizeof digits - n, n);
}

/* For each byte: 0 when written as it is, else the letter after the
 * backslash ('u' for a \u00XX escape), as the command line escapes. */
static char escapes[256];

static void init_escapes(void) {
  int c;
  for (c = 0; c < 0x20; ++c) escapes[c] = 'u';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
}

/* A JSON string from UTF-8: quote, backslash and controls escaped; every
 * other byte as it is. */
static void put_json(buffer* b, const char* text, size_t size) {
  static const char hex[] = "0123456789abcdef";
  size_t i;
  char* p;
  /* At most six bytes per byte, and the quotes. */
  reserve(b, size * 6 + 2);
  p = b->data + b->size;
  *p++ = '"';
  for (i = 0; i < size; ++i) {
    const unsigned char c = (unsigned char)text[i];
    const char escape = escapes[c];
    if (escape == 0) {
      *p++ = (char)c;
    } else if (escape != 'u') {
      *p++ = '\\';
      *p++ = escape;
    } else {
      *p++ = '\\';
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    }
  }
  *p++ = '"';
  b->size = (size_t)(p - b->data);
}

/* What the link callback needs of the page: the parts of its lines that
 * are the same for every link, made once per page. */
typedef struct page_context {
  buffer* out;
  buffer head;   /* {"page":FILE,"event":"AddLinkToQueue","sURL": */
  buffer parent; /* ,"sParentURL":URL,"nLinkLine": */
  size_t links;
  int count_only;
} page_context;

static void on_link(void* context, const quenlaris_link* link) {
  page_context* page = (page_context*)context;
  buffer* b = page->out;
  ++page->links;
  if (page->count_only || link->event != QUENLARIS_LINK_QUEUED) return;
  put(b, page->head.data, page->head.size);
  put_json(b, link->url.data, link->url.size);
  put_text(b, ",\"nDepth\":");
  put_int(b, link->depth);
  put(b, page->parent.data, page->parent.size);
  put_int(b, link->line);
  put_text(b, ",\"nStartPos\":");
  put_int(b, link->start);
  put_text(b, ",\"nEndPos\":");
  put_int(b, link->end);
  put_text(b, ",\"sOrigValue\":");
  put_json(b, link->original.data, link->original.size);
  put_text(b, "}\n");
}

/* The next line of `in` without its line end, in *line (grown as needed);
 * 0 at the end. */
static int read_line(FILE* in, char** line, size_t* capacity) {
  size_t size = 0;
  int c;
  if (*line == NULL) {
    *capacity = 4096;
    *line = (char*)malloc(*capacity);
    if (*line == NULL) die("out of memory");
  }
  while ((c = getc(in)) != EOF && c != '\n') {
    if (size + 1 >= *capacity) {
      char* grown = (char*)realloc(*line, *capacity * 2);
      if (grown == NULL) die("out of memory");
      *line = grown;
      *capacity *= 2;
    }
    (*line)[size++] = (char)c;
  }
  if (c == EOF && size == 0) return 0;
  if (size > 0 && (*line)[size - 1] == '\r') --size;
  (*line)[size] = '\0';
  return 1;
}

/* Splits `line` at tabs in place; the columns' starts go to `columns`. */
static size_t split(char* line, char** columns, size_t most) {
  size_t n = 0;
  char* p = line;
  while (n < most) {
    char* tab = strchr(p, '\t');
    columns[n++] = p;
    if (tab == NULL) break;
    *tab = '\0';
    p = tab + 1;
  }
  return n;
}

int main(int argc, char** argv) {
  static const quenlaris_link_type pairs[] = {
      {"a", "href"},    {"img", "src"},    {"link", "href"}, {"script", "src"},
      {"frame", "src"}, {"iframe", "src"}, {"area", "href"}};
  const char* manifest = NULL;
  int count_only = 0;
  int i;
  FILE* in;
  char* line = NULL;
  size_t capacity = 0;
  size_t file_column = 0;
  size_t url_column = 1;
  int first = 1;
  int failed = 0;
  size_t total = 0;
  quenlaris_options options;
  quenlaris_extractor* extractor = NULL;
  buffer out = {NULL, 0, 0};
  page_context context = {NULL, {NULL, 0, 0}, {NULL, 0, 0}, 0, 0};

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--count") == 0) {
      count_only = 1;
    } else if (manifest == NULL && argv[i][0] != '-') {
      manifest = argv[i];
    } else {
      die("usage: capi_links [--count] MANIFEST");
    }
  }
  if (manifest == NULL) die("usage: capi_links [--count] MANIFEST");
  in = fopen(manifest, "rb");
  if (in == NULL) die("the manifest cannot be opened");

  init_escapes();
  quenlaris_options_init(&options);
  options.link_types = pairs;
  options.link_type_count = sizeof pairs / sizeof pairs[0];
  options.spider_ext_domains = true;
  if (quenlaris_extractor_new(&options, &extractor) != QUENLARIS_OK) {
    die(quenlaris_last_error());
  }

  while (read_line(in, &line, &capacity)) {
    char* columns[64];
    size_t n;
    const char* file;
    const char* url;
    quenlaris_page page;
    quenlaris_outcome outcome;
    quenlaris_status status;
    if (line[0] == '\0' || line[0] == '#') continue;
    n = split(line, columns, sizeof columns / sizeof columns[0]);
    if (first) {
      size_t c;
      int named = 0;
      first = 0;
      for (c = 0; c < n; ++c) {
        if (strcmp(columns[c], "file") == 0) file_column = c, named = 1;
        if (strcmp(columns[c], "url") == 0) url_column = c, named = 1;
      }
      if (named) continue;
    }
    if (n <= file_column || n <= url_column) die("a line has too few columns");
    file = columns[file_column];
    url = columns[url_column];
    memset(&page, 0, sizeof page);
    page.path = file;
    page.url = url;
    page.url_size = strlen(url);
    context.out = &out;
    context.head.size = 0;
    put_text(&context.head, "{\"page\":");
    put_json(&context.head, file, strlen(file));
    put_text(&context.head, ",\"event\":\"AddLinkToQueue\",\"sURL\":");
    context.parent.size = 0;
    put_text(&context.parent, ",\"sParentURL\":");
    put_json(&context.parent, url, strlen(url));
    put_text(&context.parent, ",\"nLinkLine\":");
    context.links = 0;
    context.count_only = count_only;
    status =
        quenlaris_extract_each(extractor, &page, on_link, &context, &outcome);
    total += context.links;
    if (status != QUENLARIS_OK) {
      fprintf(stderr, "capi_links: %s: %s\n", file, quenlaris_last_error());
      failed = 1;
      if (status != QUENLARIS_PAGE_ERROR) continue;
    }
    if (!count_only && outcome.done) {
      put_text(&out, "{\"page\":");
      put_json(&out, file, strlen(file));
      put_text(&out, ",\"event\":\"Done\",\"IsUnix\":");
      put_text(&out, outcome.is_unix ? "true}\n" : "false}\n");
    }
    if (out.size > 0) {
      if (fwrite(out.data, 1, out.size, stdout) != out.size) {
        die("standard output cannot be written");
      }
      out.size = 0;
    }
  }
  if (ferror(in)) die("the manifest cannot be read");
  fclose(in);
  if (count_only) printf("%lu\n", (unsigned long)total);
  if (fflush(stdout) != 0) die("standard output cannot be written");
  quenlaris_extractor_free(extractor);
  free(out.data);
  free(context.head.data);
  free(context.parent.data);
  free(line);
  return failed;
}
