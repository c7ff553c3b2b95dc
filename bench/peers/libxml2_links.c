/* Peer for bench/compare.sh: the links of saved pages with libxml2's HTML
 * parser and its URL resolver, for the same seven tag/attribute pairs and
 * the same BASE rule as `quenlaris extract`. One line of JSON per link on
 * standard output; the count of links on standard error.
 *
 * Usage: libxml2_links MANIFEST  (lines of PAGE<TAB>URL, PAGE absolute)
 */
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static const char *const kPairs[][2] = {
    {"a", "href"},      {"img", "src"},    {"link", "href"}, {"script", "src"},
    {"frame", "src"},   {"iframe", "src"}, {"area", "href"},
};
enum { kPairCount = sizeof kPairs / sizeof kPairs[0] };

static void put_json(const char *s) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      putchar('\\');
      putchar(*p);
    } else if (*p < 0x20) {
      printf("\\u%04x", *p);
    } else {
      putchar(*p);
    }
  }
  putchar('"');
}

/* Leading and trailing ASCII blanks are not part of a link. */
static char *trim(char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f') ++s;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' ||
                   s[n - 1] == '\r' || s[n - 1] == '\f')) {
    s[--n] = '\0';
  }
  return s;
}

static int has_scheme(const char *s) {
  const char *colon = strchr(s, ':');
  if (colon == NULL || colon == s) return 0;
  for (const char *p = s; p < colon; ++p) {
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
          (p > s && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' ||
                     *p == '.')))) {
      return 0;
    }
  }
  return 1;
}

static int crawlable(const char *url) {
  return strncasecmp(url, "http:", 5) == 0 ||
         strncasecmp(url, "https:", 6) == 0 || strncasecmp(url, "ftp:", 4) == 0;
}

/* Document order walk without recursion. */
static xmlNodePtr next_element(xmlNodePtr node, xmlNodePtr root) {
  if (node->children != NULL) return node->children;
  while (node != root) {
    if (node->next != NULL) return node->next;
    node = node->parent;
  }
  return NULL;
}

/* The BASE rule: a BASE HREF with a scheme is the base; one that starts
 * with "/" or "." resolves against the page URL; any other gets "http://". */
static xmlChar *page_base(xmlNodePtr root, const char *page_url) {
  for (xmlNodePtr n = root; n != NULL; n = next_element(n, root)) {
    if (n->type != XML_ELEMENT_NODE || strcmp((const char *)n->name, "base") != 0) {
      continue;
    }
    xmlChar *href = xmlGetProp(n, (const xmlChar *)"href");
    if (href == NULL) continue;
    char *value = trim((char *)href);
    xmlChar *base = NULL;
    if (has_scheme(value)) {
      base = xmlStrdup((const xmlChar *)value);
    } else if (value[0] == '/' || value[0] == '.') {
      base = xmlBuildURI((const xmlChar *)value, (const xmlChar *)page_url);
    } else {
      base = xmlStrdup((const xmlChar *)"http://");
      base = xmlStrcat(base, (const xmlChar *)value);
    }
    xmlFree(href);
    if (base != NULL) return base;
  }
  return xmlStrdup((const xmlChar *)page_url);
}

static long extract(const char *file, const char *page_url) {
  htmlDocPtr doc = htmlReadFile(file, NULL,
                                HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                    HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                    HTML_PARSE_COMPACT);
  if (doc == NULL) {
    fprintf(stderr, "libxml2_links: %s: cannot parse\n", file);
    return 0;
  }
  long links = 0;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlChar *base = root != NULL ? page_base(root, page_url) : NULL;
  /* Grouped by link type, then in page order, like the component. */
  for (int pair = 0; root != NULL && pair < kPairCount; ++pair) {
    for (xmlNodePtr n = root; n != NULL; n = next_element(n, root)) {
      if (n->type != XML_ELEMENT_NODE ||
          strcmp((const char *)n->name, kPairs[pair][0]) != 0) {
        continue;
      }
      xmlChar *raw = xmlGetProp(n, (const xmlChar *)kPairs[pair][1]);
      if (raw == NULL) continue;
      char *value = trim((char *)raw);
      xmlChar *url = value[0] ? xmlBuildURI((const xmlChar *)value, base) : NULL;
      if (url != NULL && crawlable((const char *)url)) {
        fputs("{\"page\":", stdout);
        put_json(file);
        fputs(",\"event\":\"AddLinkToQueue\",\"sURL\":", stdout);
        put_json((const char *)url);
        printf(",\"nLinkLine\":%ld,\"sOrigValue\":", (long)xmlGetLineNo(n));
        put_json(value);
        fputs("}\n", stdout);
        ++links;
      }
      xmlFree(url);
      xmlFree(raw);
    }
  }
  printf("{\"page\":");
  put_json(file);
  fputs(",\"event\":\"Done\"}\n", stdout);
  xmlFree(base);
  xmlFreeDoc(doc);
  return links;
}

/* Encoding complaints of pages that lie about their charset are not the
 * benchmark's business. */
static void quiet(void *context, const char *message, ...) {
  (void)context;
  (void)message;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: libxml2_links MANIFEST\n");
    return 2;
  }
  FILE *manifest = fopen(argv[1], "r");
  if (manifest == NULL) {
    perror(argv[1]);
    return 2;
  }
  static char out[1 << 16];
  setvbuf(stdout, out, _IOFBF, sizeof out);
  xmlInitParser();
  xmlSetGenericErrorFunc(NULL, quiet);
  char *line = NULL;
  size_t cap = 0;
  ssize_t len;
  long links = 0;
  while ((len = getline(&line, &cap, manifest)) > 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    char *tab = strchr(line, '\t');
    if (tab == NULL) continue;
    *tab = '\0';
    char *url_end = strchr(tab + 1, '\t');
    if (url_end != NULL) *url_end = '\0';
    links += extract(line, tab + 1);
  }
  free(line);
  fclose(manifest);
  xmlCleanupParser();
  fflush(stdout);
  fprintf(stderr, "links %ld\n", links);
  return 0;
}
