/* quenlaris.h: the C interface of Quenlaris, for hosts in any language that
 * can call C (and for C++ hosts through quenlaris.hpp).
 *
 * An extractor is made from options once and extracts any number of pages,
 * each given as a file or as bytes in memory. Each call runs the calling
 * thread's own message loop until the page is done: there is no loop for
 * the caller to run. An extractor belongs to the thread that created it;
 * any number of threads may each have their own. Every failure is a status
 * code and a message (quenlaris_last_error); no C++ type or exception
 * crosses this interface.
 *
 * Strings: UTF-8. Strings handed out are quenlaris_string, a pointer and a
 * length in bytes; the bytes are also followed by a NUL, and the pointer is
 * never NULL ("" for a field the options do not give). */
#ifndef QUENLARIS_QUENLARIS_H
#define QUENLARIS_QUENLARIS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(QUENLARIS_BUILDING_LIBRARY)
#define QUENLARIS_API __attribute__((visibility("default")))
#else
#define QUENLARIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a call. */
typedef enum quenlaris_status {
  QUENLARIS_OK = 0,
  /* A NULL where a value is needed, or a value out of its range (the
   * message names which). Nothing was done. */
  QUENLARIS_INVALID_ARGUMENT = 1,
  /* The extractor belongs to another thread. Nothing was done. */
  QUENLARIS_WRONG_THREAD = 2,
  /* The extractor is running a page already: called from inside its own
   * callback (or quenlaris_lookup_many from inside any extractor's
   * callback). Nothing was done. */
  QUENLARIS_BUSY = 3,
  /* The page's run reported an Error: the outcome holds its number, step
   * and text. The links found before it are kept. */
  QUENLARIS_PAGE_ERROR = 4,
  /* The name has no IPv4 address, or the lookup failed (the result holds
   * the number and text). */
  QUENLARIS_LOOKUP_FAILED = 5,
  QUENLARIS_OUT_OF_MEMORY = 6,
  /* A failure the component did not expect (the message says what). */
  QUENLARIS_INTERNAL_ERROR = 7
} quenlaris_status;

/* UTF-8 bytes and their length; data[size] is a NUL. */
typedef struct quenlaris_string {
  const char* data;
  size_t size;
} quenlaris_string;

/* The message of the last call on this thread that did not return
 * QUENLARIS_OK ("" when there was none). Valid until this thread's next
 * call into the library. */
QUENLARIS_API const char* quenlaris_last_error(void);

/* The library's version, "major.minor.patch". */
QUENLARIS_API const char* quenlaris_version(void);

/* ---- Options ------------------------------------------------------------ */

/* A tag and the attribute that carries its links ("a", "href"). */
typedef struct quenlaris_link_type {
  const char* tag;
  const char* attribute;
} quenlaris_link_type;

/* How "the same site" is decided. */
typedef enum quenlaris_site_rule {
  QUENLARIS_SITE_HOST = 0,               /* host names */
  QUENLARIS_SITE_REGISTRABLE = 1,        /* registrable domains */
  QUENLARIS_SITE_REGISTRABLE_PRIVATE = 2 /* ... with private suffixes */
} quenlaris_site_rule;

/* How values leave the page. */
typedef enum quenlaris_charset {
  QUENLARIS_CHARSET_UTF8 = 0,
  QUENLARIS_CHARSET_WINDOWS_1252 = 1,
  /* The page's own: byte-order mark, transport charset, meta charset,
   * else UTF-8. */
  QUENLARIS_CHARSET_AUTO = 2
} quenlaris_charset;

/* The options of an extractor; quenlaris_options_init gives the defaults
 * of the command line's extract. Every string is copied when the extractor
 * is made. */
typedef struct quenlaris_options {
  /* sizeof(quenlaris_options), set by quenlaris_options_init: lets later
   * versions add fields. */
  size_t struct_size;
  /* The link types, in order; NULL (with count 0) for the default set
   * a:href area:href frame:src iframe:src img:src link:href. */
  const quenlaris_link_type* link_types;
  size_t link_type_count;
  int32_t depth;     /* the page's depth budget (default 1) */
  int32_t ext_depth; /* the depth of links that leave the site (0) */
  /* The page's domain; NULL: the host of each page's URL, port kept. */
  const char* domain;
  /* The domain the crawl started at; NULL: the page's domain. */
  const char* initial_domain;
  bool ignore_domain_prefix;
  bool spider_ext_domains;
  bool limit_depth;
  bool strip_bookmarks;
  bool strip_args;
  bool include_ftp;
  /* The crawler options (all off by default; off, they change nothing). */
  bool explain;        /* rejected links too, with their reason */
  bool normalize;      /* each link's normalized url */
  bool unique;         /* a link once per page */
  bool document_order; /* links in page order, not grouped by link type */
  bool rel;            /* the tag's rel, and the page's robots */
  bool skip_nofollow;  /* drop links whose tag has rel=nofollow */
  bool resources;      /* the resources a page needs, with their kind */
  /* A quenlaris_site_rule and a quenlaris_charset (default UTF-8), held as
   * int32_t: an enum's size is the compiler's choice, a field's is not. */
  int32_t site_rule;
  int32_t charset;
} quenlaris_options;

/* Fills `options` with the defaults. Does nothing for NULL. */
QUENLARIS_API void quenlaris_options_init(quenlaris_options* options);

/* ---- Extraction --------------------------------------------------------- */

typedef struct quenlaris_extractor quenlaris_extractor;

/* A new extractor on the calling thread, which alone may use it. Fails with
 * QUENLARIS_INVALID_ARGUMENT for NULL, a link type with an empty or NULL
 * name, an empty domain, or a value out of range. */
QUENLARIS_API quenlaris_status quenlaris_extractor_new(
    const quenlaris_options* options, quenlaris_extractor** out);

/* Frees an extractor (NULL is allowed). Only on its own thread, and not
 * from inside its callback: otherwise nothing is freed and the status says
 * why. */
QUENLARIS_API quenlaris_status
quenlaris_extractor_free(quenlaris_extractor* extractor);

/* A page to extract: a file (path), or bytes in memory (path NULL). */
typedef struct quenlaris_page {
  const char* path;  /* the file to read, or NULL */
  const void* bytes; /* the page as fetched (gzip is inflated), or NULL */
  size_t size;       /* of bytes */
  /* The page's URL: absolute http, https or ftp with a host. */
  const char* url;
  size_t url_size;
  /* The charset of the transport (an HTTP Content-Type's charset), used
   * with QUENLARIS_CHARSET_AUTO; NULL for none. */
  const char* transport_charset;
} quenlaris_page;

typedef enum quenlaris_link_event {
  QUENLARIS_LINK_QUEUED = 0,  /* a link to crawl */
  QUENLARIS_LINK_REJECTED = 1 /* a value not queued (explain only) */
} quenlaris_link_event;

/* One link of a page, queued or (with explain) rejected. */
typedef struct quenlaris_link {
  int32_t event;               /* a quenlaris_link_event */
  quenlaris_string url;        /* resolved; "" for a rejected unresolved one */
  quenlaris_string original;   /* the value as written in the page */
  int32_t depth;               /* of a queued link; 0 for a rejected one */
  int32_t line;                /* the value's line (1-based) */
  int32_t start;               /* its first byte in the page (1-based) */
  int32_t end;                 /* its last byte */
  quenlaris_string normalized; /* with normalize */
  quenlaris_string rel;        /* with rel, from a tag with a rel */
  quenlaris_string kind;       /* with resources: where it was found */
  quenlaris_string reason;     /* of a rejected link */
  quenlaris_string note;       /* why a link has no normalized url */
  quenlaris_string rule;       /* of a link rejected for its domain */
} quenlaris_link;

/* How the page's run ended. */
typedef struct quenlaris_outcome {
  bool done;               /* the run reached its end (Done) */
  bool is_unix;            /* the page's lines end in LF alone */
  quenlaris_string robots; /* with rel: the page's robots directives */
  /* The last Error the run reported (0 when none): its number, the step
   * that failed, and its text. */
  int32_t error_number;
  int32_t error_step;
  quenlaris_string error_text;
  size_t error_count;
} quenlaris_outcome;

typedef struct quenlaris_result quenlaris_result;

/* Extracts one page; `*out` gets its links and outcome (free it with
 * quenlaris_result_free), also when the page's run reported an error
 * (QUENLARIS_PAGE_ERROR). On any other failure `*out` is NULL. */
QUENLARIS_API quenlaris_status quenlaris_extract(quenlaris_extractor* extractor,
                                                 const quenlaris_page* page,
                                                 quenlaris_result** out);

/* The links of a result, in the order the page reported them, and their
 * count; valid until the result is freed. */
QUENLARIS_API const quenlaris_link* quenlaris_result_links(
    const quenlaris_result* result, size_t* count);
/* Every string of a result's links in one block, for a binding that reads
 * them all at once: link by link in the order of quenlaris_result_links,
 * each link's eight strings (url, original, normalized, rel, kind, reason,
 * note, rule) each followed by one NUL byte. A string may hold a NUL of its
 * own (a page's value can), so a reader that splits on NUL must check that
 * it got eight parts per link. `*size` counts the bytes; valid until the
 * result is freed. */
QUENLARIS_API const char* quenlaris_result_text(const quenlaris_result* result,
                                                size_t* size);
/* The outcome of a result; valid until the result is freed. */
QUENLARIS_API const quenlaris_outcome* quenlaris_result_outcome(
    const quenlaris_result* result);
QUENLARIS_API void quenlaris_result_free(quenlaris_result* result);

/* Called for each link as the page reports it; the link and its strings
 * are valid only during the call. It must not free the extractor (it may
 * use other extractors of this thread). */
typedef void (*quenlaris_link_callback)(void* context,
                                        const quenlaris_link* link);

/* Extracts one page, handing each link to `callback` as it is found: no
 * result is kept. `outcome` (may be NULL) gets how the run ended; its
 * strings stay valid until the extractor's next call or its free. */
QUENLARIS_API quenlaris_status quenlaris_extract_each(
    quenlaris_extractor* extractor, const quenlaris_page* page,
    quenlaris_link_callback callback, void* context,
    quenlaris_outcome* outcome);

/* ---- Lookups ------------------------------------------------------------ */

typedef struct quenlaris_lookup_result {
  char address[16];     /* dotted IPv4, NUL-terminated ("" on failure) */
  int32_t error_number; /* 0, or the lookup's number (11001: not found) */
  char error_text[128]; /* the lookup's text, NUL-terminated */
} quenlaris_lookup_result;

/* Looks `name` up at once (on the calling thread, blocking) and gives its
 * first IPv4 address; an address literal gives itself. */
QUENLARIS_API quenlaris_status quenlaris_lookup(const char* name,
                                                quenlaris_lookup_result* out);

/* How quenlaris_lookup_many runs; quenlaris_lookup_options_init gives the
 * defaults of the command line's lookup. */
typedef struct quenlaris_lookup_options {
  int32_t concurrency; /* lookups out at once: 1 to 16384 (default 256) */
  /* How long one query waits for one server before it is sent again:
   * 1 to 600000 ms (default 2000). */
  int32_t timeout_ms;
  /* Rounds over all servers before a name fails with 11002: 1 to 100
   * (default 2). */
  int32_t tries;
  /* The name servers asked, in order: "ip[:port],..." ("[ipv6]:port" with
   * a port); NULL for those of /etc/resolv.conf. */
  const char* servers;
} quenlaris_lookup_options;

/* Fills `options` with the defaults. Does nothing for NULL. */
QUENLARIS_API void quenlaris_lookup_options_init(
    quenlaris_lookup_options* options);

/* Looks `count` names up, many at once, on the calling thread (its own
 * message loop runs until the last one has ended), and fills results[i]
 * for names[i]: the first IPv4 address, or the name's error number and
 * text (11001 not found, 11002 no server answered in time, 11004 no
 * IPv4 address...). An address literal gives itself. Answers are kept per
 * thread for their time to live, so a name asked again is not sent again.
 *
 * Returns QUENLARIS_OK when every name has been looked up, whatever each
 * one's outcome: a name that fails is in its result, not in the status.
 * A NULL array (with a non-zero count), a NULL name, or an option out of
 * range is QUENLARIS_INVALID_ARGUMENT and nothing is looked up; called from
 * inside an extractor's callback it is QUENLARIS_BUSY. `options` NULL: the
 * defaults. */
QUENLARIS_API quenlaris_status quenlaris_lookup_many(
    const char* const* names, size_t count,
    const quenlaris_lookup_options* options, quenlaris_lookup_result* results);

#ifdef __cplusplus
}
#endif

#endif /* QUENLARIS_QUENLARIS_H */
