// The quenlaris command: extract, lookup, resolve, parse-url, decode, site,
// serve and describe. Parses the command line and runs one command on the main
// thread (extract adds worker threads of its own).
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include <quenlaris/linkextract/SiteRule.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/PageFile.h>
#include <quenlaris/server/Server.h>
#include "cli/ExtractCommand.h"
#include "cli/LookupCommand.h"
#include "cli/Output.h"
#include "cli/TextCommands.h"

namespace {

using quenlaris::cli::ExtractOptions;
using quenlaris::cli::OutputFormat;

constexpr int kExitUsage = 2;

// A usage error: one line of reason, one line pointing at --help.
int UsageError(const std::string& command, std::string reason) {
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  const std::string name =
      command.empty() ? "quenlaris" : "quenlaris " + command;
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", name.c_str(),
               reason.c_str(), name.c_str());
  return kExitUsage;
}

// The words a Boolean flag's value may be (--flag=yes): true, on, yes, 1 and
// false, off, no, 0, in any letter case; nullopt for any other.
std::optional<bool> ParseFlagWord(std::string_view word) {
  using quenlaris::platform::EqualsIgnoreAsciiCase;
  for (std::string_view yes : {"true", "on", "yes", "1"}) {
    if (EqualsIgnoreAsciiCase(word, yes)) return true;
  }
  for (std::string_view no : {"false", "off", "no", "0"}) {
    if (EqualsIgnoreAsciiCase(word, no)) return false;
  }
  return std::nullopt;
}

// Options of extract and the strings they are read into before checking.
struct ExtractArgs {
  ExtractOptions options;
  std::vector<std::string> links;
  std::string charset = "utf-8";
  std::string format = "jsonl";
  std::string order = "type";
  std::string site = "host";
  std::string unique;  // "" (off), "run", or a Boolean word (plain: "true")
  bool manifest_relative = false;
};

// The crawler options of extract: each off by default.
void AddCrawlerOptions(CLI::App* cmd, ExtractArgs& a) {
  ExtractOptions& o = a.options;
  cmd->add_flag("--explain", o.links.explain,
                "Also report each link value that is not queued, with the "
                "reason (LinkRejected)");
  cmd->add_flag("--normalize", o.links.normalize,
                "Give each queued link \"url\": the link as crawlers compare "
                "links");
  cmd->add_flag("--unique", a.unique,
                "Queue a link once per page (by url with --normalize, else by "
                "sURL); --unique=run with --format urls: print each URL once "
                "in the whole run")
      ->type_name("[=run]");
  cmd->add_option("--order", a.order,
                  "The order of a page's links: type (grouped by --link, the "
                  "default) or document (as they stand in the page)")
      ->check(CLI::IsMember({"type", "document"}));
  cmd->add_flag("--rel", o.links.report_rel,
                "Give links \"rel\" (their tag's rel attribute) and Done "
                "\"robots\" (the page's robots meta tags)");
  cmd->add_flag("--skip-nofollow", o.links.skip_nofollow,
                "Do not queue links whose tag has rel=nofollow");
  cmd->add_option("--site", a.site,
                  "What counts as the same site: host (host names, \"www.\" "
                  "ignored; the default), registrable (the registrable "
                  "domain, public suffix list's ICANN section) or "
                  "registrable-private (its private section too)")
      ->check(CLI::IsMember({"host", "registrable", "registrable-private"}));
}

CLI::App* AddExtract(CLI::App& app, ExtractArgs& a, bool with_options) {
  ExtractOptions& o = a.options;
  CLI::App* cmd = app.add_subcommand(
      "extract",
      "Extract the links of saved pages under the crawl rules and print one "
      "line per event.");
  if (!with_options) return cmd;
  cmd->add_option("PAGE", o.page, "The saved page file");
  CLI::Option* url =
      cmd->add_option("--url", o.url, "The URL the page was fetched from");
  CLI::Option* manifest = cmd->add_option(
      "--manifest", o.manifest,
      "A file of PAGE<TAB>URL lines, one page a line ('-': standard input); "
      "a first line naming the columns (file, url, and optionally depth, "
      "initial_domain, charset) is a header");
  manifest->excludes(url);
  CLI::Option* warc =
      cmd->add_option("--warc", o.warc,
                      "Web archives (WARC/1.0 or 1.1; plain or gzip), read "
                      "in order ('-': standard input): each response or "
                      "resource record whose payload is HTML is a page, its "
                      "URL the record's target URI")
          ->type_name("FILE");
  warc->excludes(url);
  warc->excludes(manifest);
  cmd->add_flag("--redirects", o.redirects,
                "With --warc: the Location of a 3xx response is a link of "
                "its page (\"kind\":\"redirect\")");
  cmd->add_flag("--manifest-relative", a.manifest_relative,
                "Open relative pages of the manifest in the manifest's folder "
                "rather than the current directory");
  cmd->add_option("--link", a.links,
                  "A tag and attribute that carry links, TAG:ATTR; repeatable, "
                  "in order (default: a:href area:href frame:src iframe:src "
                  "img:src link:href). Comments and script elements are "
                  "blanked before the search, a script element whole, its "
                  "tag included, so script:src finds nothing (with "
                  "--resources the start tag stays visible). img:srcset and "
                  "source:srcset give each candidate URL of the list as a "
                  "link of its own")
      ->type_name("TAG:ATTR")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return quenlaris::cli::ParseLinkTypeSpec(value)
                       ? std::string()
                       : "expected TAG:ATTR, got '" + value + "'";
          },
          ""));
  cmd->add_option("--depth", o.depth, "The page's depth budget")
      ->capture_default_str();
  cmd->add_option("--ext-depth", o.ext_depth,
                  "The depth given to links that leave the starting site")
      ->capture_default_str();
  cmd->add_option(
      "--domain", o.domain,
      "The page's domain (default: the host of the URL, port kept)");
  cmd->add_option("--initial-domain", o.initial_domain,
                  "The domain where the crawl started (default: --domain)");
  cmd->add_flag("--ignore-domain-prefix", o.ignore_domain_prefix,
                "Sub-domains count as the same site");
  cmd->add_flag("--spider-ext-domains", o.spider_ext_domains,
                "Queue links to other sites at --ext-depth");
  cmd->add_flag("--limit-depth", o.limit_depth,
                "The depth also decreases inside the starting site");
  cmd->add_flag("--strip-bookmarks", o.strip_bookmarks,
                "Cut link values at the first '#'");
  cmd->add_flag("--strip-args", o.strip_args,
                "Cut link values at the first '?'");
  cmd->add_flag("--include-ftp", o.include_ftp, "Queue ftp: links too");
  cmd->add_option("--charset", a.charset,
                  "The page's character set: utf-8, windows-1252, or auto "
                  "(each page's byte-order mark or meta charset, else "
                  "utf-8)")
      ->check(
          CLI::IsMember({"utf-8", "windows-1252", "auto"}, CLI::ignore_case))
      ->capture_default_str();
  cmd->add_option("--format", a.format,
                  "Output format: jsonl (one line per event), tsv (one line "
                  "per link) or urls (one queued URL a line, nothing else)")
      ->check(CLI::IsMember({"jsonl", "tsv", "urls"}))
      ->capture_default_str();
  o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cmd->add_option("--jobs", o.jobs,
                  "Pages extracted in parallel (default: all cores)")
      ->check(CLI::Range(1, 1024));
  cmd->add_flag("--progress", o.progress,
                "Show progress on standard error: pages, MiB, links per "
                "second, time elapsed and left (a bar on a terminal, else a "
                "plain line every few seconds)");
  cmd->add_option("--max-page-size", o.max_page_size,
                  "The most bytes a page may have; a longer page ends with "
                  "error 6 (default: 2147483647). A gzip page counts its "
                  "inflated bytes, a UTF-16 page the bytes of its UTF-8 form")
      ->type_name("BYTES")
      ->check(
          CLI::Range(int64_t{0}, quenlaris::platform::PageFile::kMaxSizeLimit));
  AddCrawlerOptions(cmd, a);
  cmd->add_flag("--resources", o.resources,
                "Also the resources a page needs to be archived or rendered: "
                "script src, CSS url() and @import of style elements and "
                "style attributes, img/source srcset, object data, embed "
                "src, video poster, body background, form action, input "
                "type=image src, each with its \"kind\" "
                "(tsv: a column after the crawler options' columns)");
  return cmd;
}

int RunExtractCommand(ExtractArgs& a) {
  ExtractOptions& o = a.options;
  if (!o.warc.empty()) {
    // An archive names its pages and their URLs itself.
    if (o.page) {
      return UsageError("extract", "PAGE and --warc exclude each other");
    }
    if (a.manifest_relative) {
      return UsageError("extract", "--manifest-relative needs a manifest file");
    }
  } else if (o.redirects) {
    return UsageError("extract", "--redirects needs --warc");
  }
  if (!o.manifest && !o.page && o.warc.empty()) {
    return UsageError("extract",
                      "give a PAGE with --url, --manifest FILE or --warc "
                      "FILE...");
  }
  if (o.manifest && o.page) {
    return UsageError("extract", "PAGE and --manifest exclude each other");
  }
  if (o.page && !o.url) return UsageError("extract", "--url is required");
  if (o.url && !quenlaris::cli::IsAbsoluteUrl(*o.url)) {
    return UsageError("extract",
                      "--url must be an absolute http, https or ftp URL with "
                      "a host, got '" +
                          *o.url + "'");
  }
  if (o.domain && o.domain->empty()) {
    return UsageError("extract", "--domain must not be empty");
  }
  if (!a.links.empty()) {
    o.link_types.clear();
    for (const auto& link : a.links) {
      o.link_types.push_back(*quenlaris::cli::ParseLinkTypeSpec(link));
    }
  }
  o.code_page = *quenlaris::cli::CharsetCodePage(a.charset);
  o.format = a.format == "tsv"    ? OutputFormat::kTsv
             : a.format == "urls" ? OutputFormat::kUrls
                                  : OutputFormat::kJsonl;
  o.links.document_order = a.order == "document";
  o.links.site_rule =
      quenlaris::SiteRuleNamed(quenlaris::platform::Utf8ToUtf16(a.site))
          .value_or(quenlaris::SiteRule::kHost);
  // A plain --unique was a Boolean flag: its words keep their meaning.
  if (a.unique == "run") {
    if (o.format != OutputFormat::kUrls) {
      return UsageError("extract", "--unique=run needs --format urls");
    }
    o.unique_run = true;
  } else if (!a.unique.empty() && a.unique != "page" &&
             !ParseFlagWord(a.unique)) {
    return UsageError(
        "extract", "--unique takes no value or =run, got '" + a.unique + "'");
  }
  o.links.unique = o.unique_run || a.unique == "page" ||
                   ParseFlagWord(a.unique).value_or(false);
  if (a.manifest_relative && (!o.manifest || *o.manifest == "-")) {
    return UsageError("extract", "--manifest-relative needs a manifest file");
  }

  std::ifstream manifest_file;
  std::istream* manifest = nullptr;
  std::string base;
  if (o.manifest) {
    if (*o.manifest == "-") {
      manifest = &std::cin;
    } else {
      struct stat info {};
      if (::stat(o.manifest->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return UsageError("extract",
                          "the manifest '" + *o.manifest + "' is a directory");
      }
      manifest_file.open(*o.manifest);
      if (!manifest_file) {
        return UsageError("extract",
                          "cannot read the manifest '" + *o.manifest + "'");
      }
      manifest = &manifest_file;
      if (o.progress) {
        o.expected_pages = quenlaris::cli::CountManifestPages(*o.manifest);
      }
      if (a.manifest_relative) {
        base = std::filesystem::path(*o.manifest).parent_path().string();
      }
    }
  }
  if (o.links.normalize) quenlaris::cli::WarnOfMissingUrlLibraries(stderr);
  if (o.links.site_rule != quenlaris::SiteRule::kHost &&
      !quenlaris::SuffixListAvailable()) {
    std::fputs(
        "quenlaris: warning: the public suffix list (libpsl.so.5) cannot be "
        "loaded: --site takes the last label of each host as its suffix\n",
        stderr);
  }
  if (manifest == nullptr) {
    return quenlaris::cli::RunExtract(o, nullptr, stdout, stderr);
  }
  quenlaris::cli::ManifestReader reader(*manifest, base);
  if (std::string problem = reader.ReadHeader(); !problem.empty()) {
    return UsageError("extract", problem);
  }
  return quenlaris::cli::RunExtract(o, &reader, stdout, stderr);
}

// The number of single-letter edits (add, drop, change) between a and b.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown option --NAME", with the nearest option of `cmd` when one is
// close, for the first word of the command line (after the command's name,
// before "--") that looks like an option `cmd` does not have; "" when there
// is none.
std::string UnknownOption(CLI::App& cmd, const std::string& command, int argc,
                          char** argv) {
  int i = 1;
  if (!command.empty()) {
    while (i < argc && argv[i] != command) ++i;
    ++i;
  }
  for (; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    // "-" is standard input and "-1" a number, not options.
    if (word.size() < 2 || word[0] != '-' ||
        (word[1] != '-' && !quenlaris::platform::IsAsciiLetter(word[1]))) {
      continue;
    }
    const std::string name(word.substr(0, word.find('=')));
    if (name == "--" || cmd.get_option_no_throw(name) != nullptr) continue;
    std::string reason = "unknown option " + name;
    std::string nearest;
    size_t best = 3;  // farther than two edits is no slip
    for (const CLI::Option* option : cmd.get_options()) {
      for (const std::string& long_name : option->get_lnames()) {
        const size_t distance = EditDistance(name, "--" + long_name);
        if (distance < best) {
          best = distance;
          nearest = "--" + long_name;
        }
      }
    }
    if (!nearest.empty()) reason += "; did you mean " + nearest + "?";
    return reason;
  }
  return {};
}

// Options of lookup and the strings they are read into before checking.
struct LookupArgs {
  quenlaris::cli::LookupOptions options;
  std::optional<std::string> file;
  std::string order = "input";
  std::string resolver = "ares";
  bool no_cache = false;
};

CLI::App* AddLookup(CLI::App& app, LookupArgs& a, bool with_options) {
  quenlaris::cli::LookupOptions& o = a.options;
  CLI::App* cmd = app.add_subcommand(
      "lookup",
      "Resolve host names to IPv4 addresses. One name: its events, as a "
      "host sees them. Many names (several NAMEs, --file, or any of "
      "--concurrency, --order, --progress): looked up at once, one JSON "
      "line per name with its address or error and the milliseconds it "
      "took.");
  if (!with_options) return cmd;
  cmd->add_option("NAME", o.names, "Host names to look up");
  cmd->add_option("--file", a.file,
                  "Read the names from FILE (- for standard input), one a "
                  "line; spaces around a name are dropped, blank lines and "
                  "lines that begin with # are skipped")
      ->type_name("FILE");
  // DNS query identifiers are 16 bits: far fewer lookups out than that
  // keeps a fresh identifier quick to find.
  cmd->add_option("--concurrency", o.concurrency,
                  "Lookups out at once (default 256, at most 16384)")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{16384}));
  cmd->add_option("--order", a.order,
                  "Print the lines in input order, or as the lookups end "
                  "(completion)")
      ->check(CLI::IsMember({"input", "completion"}))
      ->capture_default_str();
  cmd->add_flag("--progress", o.progress,
                "Show progress on standard error: names, lookups per "
                "second, failures, time elapsed and left (in place on a "
                "terminal, else a plain line every few seconds)");
  cmd->add_option("--timeout", o.resolver.timeout_ms,
                  "Milliseconds one query waits for a server before it is "
                  "sent again (default 2000)")
      ->type_name("MS")
      ->check(CLI::Range(quenlaris::dns::kMinTimeoutMs,
                         quenlaris::dns::kMaxTimeoutMs));
  cmd->add_option("--tries", o.resolver.tries,
                  "Rounds over the servers before a lookup gives up "
                  "(default 2)")
      ->type_name("N")
      ->check(CLI::Range(quenlaris::dns::kMinTries, quenlaris::dns::kMaxTries));
  cmd->add_option("--server", o.resolver.servers,
                  "A name server, ADDR or ADDR:PORT, asked in the order "
                  "given (repeatable; default: those of /etc/resolv.conf)")
      ->type_name("ADDR");
  cmd->add_option("--resolver", a.resolver,
                  "ares: many lookups at once on the command's own loop; "
                  "system: the C library's resolver, one lookup at a time, "
                  "with every name source of nsswitch.conf")
      ->check(CLI::IsMember({"ares", "system"}))
      ->capture_default_str();
  cmd->add_option("--cache-size", o.resolver.cache_size,
                  "Answers kept in the cache (default 10000)")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, quenlaris::dns::kMaxCacheSize));
  cmd->add_flag("--no-cache", a.no_cache,
                "Ask the servers every time, keep no answers");
  cmd->add_flag("--deferred", o.deferred,
                "Queue each lookup (StartLookup) instead of looking it up "
                "at once, and print the events");
  cmd->add_option("--key", o.key,
                  "Queue keyed lookups (StartKeyedLookup) with this key "
                  "and print the notification object's calls");
  return cmd;
}

int RunLookupCommand(const CLI::App& cmd, LookupArgs& a) {
  quenlaris::cli::LookupOptions& o = a.options;
  o.completion_order = a.order == "completion";
  o.resolver.cache = !a.no_cache;
  o.resolver.kind = a.resolver == "system"
                        ? quenlaris::dns::ResolverKind::kSystem
                        : quenlaris::dns::ResolverKind::kAres;
  if (std::string problem = quenlaris::dns::Resolver::Validate(o.resolver);
      !problem.empty()) {
    return UsageError("lookup", problem);
  }
  const bool batch_flags =
      cmd.count("--concurrency") > 0 || cmd.count("--order") > 0 || o.progress;
  const bool batch = a.file || o.names.size() > 1 || batch_flags;
  if (a.file && !o.names.empty()) {
    return UsageError("lookup", "NAME and --file exclude each other");
  }
  if (!a.file && o.names.empty()) {
    return UsageError("lookup", "give a NAME, or --file FILE");
  }
  if (o.deferred || o.key) {
    if (a.file || batch_flags) {
      return UsageError("lookup",
                        "--deferred and --key print the events of names "
                        "given as NAME: no --file, --concurrency, --order "
                        "or --progress");
    }
    return quenlaris::cli::RunLookup(o, stdout, stderr);
  }
  if (!batch) return quenlaris::cli::RunLookup(o, stdout, stderr);
  if (!a.file) {
    return quenlaris::cli::RunLookupBatch(o, nullptr, o.names.size(), stdout,
                                          stderr);
  }
  if (*a.file == "-") {
    return quenlaris::cli::RunLookupBatch(o, &std::cin, std::nullopt, stdout,
                                          stderr);
  }
  struct stat info {};
  if (::stat(a.file->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return UsageError("lookup", "the file '" + *a.file + "' is a directory");
  }
  std::ifstream in(*a.file, std::ios::binary);
  if (!in) {
    return UsageError("lookup", "cannot read the file '" + *a.file + "'");
  }
  std::optional<uint64_t> total;
  // Only a regular file can be read twice: a pipe's names are read once.
  if (o.progress && S_ISREG(info.st_mode)) {
    total = quenlaris::cli::CountNames(*a.file);
  }
  return quenlaris::cli::RunLookupBatch(o, &in, total, stdout, stderr);
}

// The word that names the command: the first one that is not an option,
// since the command line's own options (--help, --version) take no value.
std::string_view CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return {};
}

int Main(int argc, char** argv) {
  CLI::App app{
      "quenlaris: extracts the links of saved web pages under a crawler's "
      "rules, and resolves host names to IPv4 addresses.",
      "quenlaris"};
  app.set_version_flag("--version", "quenlaris " QUENLARIS_VERSION);
  app.require_subcommand(1);

  // Every command is listed, but only the one named gets its options:
  // building the parser's options of all of them was most of the command's
  // own start-up, which each small crawl pays again.
  const std::string_view named = CommandWord(argc, argv);

  ExtractArgs extract;
  CLI::App* extract_cmd = AddExtract(app, extract, named == "extract");

  LookupArgs lookup;
  CLI::App* lookup_cmd = AddLookup(app, lookup, named == "lookup");

  std::string base;
  std::vector<std::string> links;
  bool resolve_json = false;
  CLI::App* resolve_cmd = app.add_subcommand(
      "resolve", "Resolve links against a base URL, one result a line.");
  if (named == "resolve") {
    resolve_cmd->add_option("BASE", base, "The base URL")->required();
    resolve_cmd->add_option("LINK", links, "Links to resolve")->required();
    resolve_cmd->add_flag("--json", resolve_json,
                          "Print each as a JSON string");
  }

  std::vector<std::string> urls;
  CLI::App* parse_cmd = app.add_subcommand(
      "parse-url", "Split URLs into their six parts, one JSON object each.");
  if (named == "parse-url") {
    parse_cmd->add_option("URL", urls, "URLs to split")->required();
  }

  std::vector<std::string> texts;
  bool decode_json = false;
  CLI::App* decode_cmd = app.add_subcommand(
      "decode", "Decode the character references of texts, one a line.");
  if (named == "decode") {
    decode_cmd->add_option("TEXT", texts, "Texts to decode")->required();
    decode_cmd->add_flag("--json", decode_json, "Print each as a JSON string");
  }

  std::optional<std::string> listen;
  quenlaris::server::ServeOptions serve_options;
  CLI::App* serve_cmd = app.add_subcommand(
      "serve",
      "Serve the component's classes over JSON-RPC on standard input and "
      "output, or on a Unix socket.");
  if (named == "serve") {
    serve_cmd
        ->add_option("--listen", listen,
                     "Accept hosts on a Unix socket instead: unix:PATH")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              return value.rfind("unix:", 0) == 0 && value.size() > 5
                         ? std::string()
                         : "expected unix:PATH, got '" + value + "'";
            },
            "unix:PATH"));
    serve_cmd->add_flag("--verbose", serve_options.verbose,
                        "Write diagnostics to standard error");
    serve_cmd
        ->add_option(
            "--max-connections", serve_options.max_connections,
            "With --listen: hosts connected at once; the next one gets "
            "an error line and is closed (default " +
                std::to_string(quenlaris::server::kDefaultMaxConnections) + ")")
        ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  }

  std::vector<std::string> site_hosts;
  CLI::App* site_cmd = app.add_subcommand(
      "site",
      "Print each host's registrable domain under the public suffix list's "
      "ICANN section and under both sections, one JSON object each.");
  // The hosts are taken as they are given, without the parser's reading of
  // "[a,b]" as a list: an IPv6 address in brackets is one host.
  site_cmd->allow_extras()->footer(
      "HOST...: host names (with a port) or URLs, one or more");

  CLI::App* describe_cmd = app.add_subcommand(
      "describe", "Print the type library (classes, members, events) as JSON.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e);
    }
    std::string command;
    CLI::App* parsed = &app;
    for (CLI::App* sub : app.get_subcommands()) {
      command = sub->get_name();
      parsed = sub;
    }
    if (command.empty() && argc > 1 && argv[1][0] != '-') {
      return UsageError("", "unknown command '" + std::string(argv[1]) + "'");
    }
    // An option the command does not have is the likeliest cause, whatever
    // the parser made of the words after it.
    if (std::string unknown = UnknownOption(*parsed, command, argc, argv);
        !unknown.empty()) {
      return UsageError(command, unknown);
    }
    return UsageError(command, e.what());
  }

  if (!serve_cmd->parsed()) {
    // A reader that goes away ends the command through the failed write
    // (exit 1, no message), not through a signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  using quenlaris::cli::FinishOutput;
  if (extract_cmd->parsed()) {
    return FinishOutput(stdout, stderr, RunExtractCommand(extract));
  }
  if (lookup_cmd->parsed()) {
    return FinishOutput(stdout, stderr, RunLookupCommand(*lookup_cmd, lookup));
  }
  if (resolve_cmd->parsed()) {
    return FinishOutput(
        stdout, stderr,
        quenlaris::cli::RunResolve(base, links, resolve_json, stdout));
  }
  if (parse_cmd->parsed()) {
    return FinishOutput(stdout, stderr,
                        quenlaris::cli::RunParseUrl(urls, stdout));
  }
  if (site_cmd->parsed()) {
    site_hosts = site_cmd->remaining();
    if (site_hosts.empty()) return UsageError("site", "HOST is required");
    return FinishOutput(stdout, stderr,
                        quenlaris::cli::RunSite(site_hosts, stdout));
  }
  if (decode_cmd->parsed()) {
    return FinishOutput(
        stdout, stderr,
        quenlaris::cli::RunDecode(texts, decode_json, stdout, stderr));
  }
  if (serve_cmd->parsed()) {
    // The allocator is the process's, so the command that owns the process
    // tunes it for a long-lived server, not the library, which must leave
    // its host's allocator alone.
    // Big buffers (a long message, its tree's arrays) are mapped on their
    // own and so go back to the system as soon as they are freed; left to
    // itself the allocator raises this threshold after the first big free
    // and keeps later ones in a connection thread's arena.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // A fixed mapping threshold also fixes the trim threshold at its
    // 128 KiB default, where the allocator's own rule would set it to twice
    // the mapping threshold: each page buffer freed at the top of the heap
    // was then given back and faulted in again for the next page, a fifth of
    // the server's CPU on a crawl of ordinary pages. Memory above this still
    // goes back at once, and all of it when the host goes.
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
    return listen
               ? quenlaris::server::ServeUnix(listen->substr(5), serve_options)
               : quenlaris::server::ServeStdio(serve_options);
  }
  if (describe_cmd->parsed()) {
    quenlaris::cli::WriteOutput(
        stdout, quenlaris::server::DescribeTypeLibraryJson() + "\n");
    return FinishOutput(stdout, stderr, 0);
  }
  return UsageError("", "no command given");
}

}  // namespace

// A failure that nothing below caught (memory running out, most likely) is
// reported as one, with status 1, rather than ending the process by abort.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlaris: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quenlaris: unknown failure\n");
  }
  return 1;
}
