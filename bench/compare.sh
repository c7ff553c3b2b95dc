#!/usr/bin/env bash
# Whole-process link extraction, as users run it, side by side with peers:
#   quenlaris extract --manifest (--jobs 1, then all cores)
#   libxml2's HTML parser with its URL resolver (C, bench/peers/libxml2_links.c)
#   htmlparser2 with the WHATWG URL class (Node, bench/peers/htmlparser2_links.js)
#   a memchr "<" counter (C, bench/peers/memchr_count.c): the ceiling
# and, on the corpus, `quenlaris serve` driven by bench/serve_bench.cpp, a
# host that pipelines one `Extract` call per page (32 pages in flight).
# All read the same pages with the same page URLs, look for the same seven
# tag/attribute pairs, apply the same BASE rule and write one JSON line per
# link to /dev/null. Runs alternate between the tools; each figure is the
# median of --runs runs.
# Then the same pages as a web archive: GNU wget fetches them from a local
# HTTP server (python3 -m http.server on 127.0.0.1) into a .warc.gz and a
# .warc, and one table sets beside `zcat FILE.warc.gz`:
#   quenlaris extract --warc (the .warc.gz with all cores and --jobs 1, the
#   .warc), quenlaris extract --manifest over the same page files, and
#   npm's warcio reader with the htmlparser2 peer's extraction
#   (bench/peers/warcio_links.js). The archive's target URIs are the local
#   server's URLs, and the links resolve against those.
#
# Usage: bench/compare.sh [options]
#   --pages DIR        pages to read (default: ../shared/corpus/pages from the
#                      repository root). DIR/manifest.tsv, when present, gives
#                      each page's URL (tab-separated, first two columns file
#                      and URL, or the columns a header line names "file"
#                      and "url", as quenlaris reads it; relative files are
#                      relative to the manifest); without it
#                      every *.html / *.htm below DIR is read with the URL
#                      http://example.test/<path below DIR>.
#   --manifest FILE    the manifest, when it is not DIR/manifest.tsv
#   --runs N           timed runs per tool and case (default 5)
#   --small N          pages of the many-small-pages case (default 2000;
#                      0 skips the case)
#   --quenlaris PATH   the binary to measure (default: build/release's, built
#                      when missing)
#   --work DIR         generated manifests, pages, peers and the npm cache
#                      (default: build/bench-compare)
#   --no-install       do not install missing peer packages
#   --no-warc          leave out the web-archive case
# After the tables it prints each target of the component beside its figure
# and whether it is met: the corpus at --jobs 1 (MB/s, and CPU time against
# the libxml2 peer's fastest run: that peer's time is bimodal), --jobs 2
# against --jobs 1 on the corpus and the small pages, the small pages
# against the memchr reader and libxml2, serve against the command, and
# start-up (`quenlaris --version` against /bin/true, 50 starts a run).
# Environment: SERVE_BENCH, another command for the serve row (see serve_row
# below); SERVE_BENCH=off leaves the row out.
#
# Installs what the peers need on a Debian machine when it is missing
# (gcc, g++, pkg-config, libxml2-dev, nodejs, npm, wget, python3; htmlparser2
# and warcio from npm into the work directory).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pages="$repo/../shared/corpus/pages"
manifest=""
runs=5
small=2000
quenlaris=""
work="$repo/build/bench-compare"
install=1
htmlparser2_version=9.1.0
warcio_version=2.4.11
warc=1
pairs=(a:href img:src link:href script:src frame:src iframe:src area:href)

die() { echo "compare.sh: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --pages) pages=${2:?}; shift 2 ;;
    --manifest) manifest=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --small) small=${2:?}; shift 2 ;;
    --quenlaris) quenlaris=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --no-install) install=0; shift ;;
    --no-warc) warc=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive number"
[[ $small =~ ^[0-9]+$ ]] || die "--small takes a number"
pages=$(cd "$pages" 2>/dev/null && pwd) || die "no page directory $pages"
[ -n "$manifest" ] || { [ -f "$pages/manifest.tsv" ] && manifest="$pages/manifest.tsv"; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
cores=$(nproc)

# --- peers -----------------------------------------------------------------

install_packages() {
  local missing=()
  command -v cc >/dev/null || missing+=(gcc libc6-dev)
  command -v c++ >/dev/null || missing+=(g++)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  pkg-config --exists libxml-2.0 2>/dev/null || missing+=(libxml2-dev)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  if [ "$warc" = 1 ]; then
    command -v wget >/dev/null || missing+=(wget)
    command -v python3 >/dev/null || missing+=(python3)
  fi
  [ ${#missing[@]} -eq 0 ] && return
  [ "$install" = 1 ] || die "missing: ${missing[*]} (run without --no-install)"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "compare.sh: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

build_peers() {
  mkdir -p "$work/peers"
  local name
  for name in libxml2_links memchr_count; do
    local src="$repo/bench/peers/$name.c" bin="$work/peers/$name"
    if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ]; then
      local libs=()
      [ "$name" = libxml2_links ] && read -ra libs <<<"$(pkg-config --cflags --libs libxml-2.0)"
      cc -O2 -o "$bin" "$src" "${libs[@]}"
    fi
  done
  local host_src="$repo/bench/serve_bench.cpp" host_bin="$work/peers/serve_bench"
  if [ ! -x "$host_bin" ] || [ "$host_src" -nt "$host_bin" ]; then
    c++ -O2 -std=c++20 -o "$host_bin" "$host_src"
  fi
  if [ ! -f "$work/npm/node_modules/htmlparser2/package.json" ]; then
    [ "$install" = 1 ] || die "htmlparser2 is not in $work/npm (run without --no-install)"
    echo "compare.sh: npm install htmlparser2@$htmlparser2_version" >&2
    mkdir -p "$work/npm"
    npm install --prefix "$work/npm" --no-audit --no-fund --silent \
      "htmlparser2@$htmlparser2_version" >&2
  fi
  if [ "$warc" = 1 ] && [ ! -f "$work/npm/node_modules/warcio/package.json" ]; then
    [ "$install" = 1 ] || die "warcio is not in $work/npm (run without --no-install)"
    echo "compare.sh: npm install warcio@$warcio_version" >&2
    mkdir -p "$work/npm"
    npm install --prefix "$work/npm" --no-audit --no-fund --silent \
      "warcio@$warcio_version" "htmlparser2@$htmlparser2_version" >&2
  fi
}

find_quenlaris() {
  if [ -n "$quenlaris" ]; then
    [ -x "$quenlaris" ] || die "no executable $quenlaris"
    return
  fi
  quenlaris="$repo/build/release/src/cli/quenlaris"
  if [ ! -x "$quenlaris" ]; then
    echo "compare.sh: building quenlaris in build/release" >&2
    [ "$install" = 1 ] && bash "$repo/scripts/deps.sh" >&2
    cmake -S "$repo" -B "$repo/build/release" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    cmake --build "$repo/build/release" --target quenlaris >&2
  fi
}

# --- inputs ----------------------------------------------------------------

# Writes the two-column manifest with absolute paths that every tool reads
# (the peers take PAGE<TAB>URL and nothing more).
corpus_manifest() {
  local out="$work/corpus.tsv"
  if [ -n "$manifest" ]; then
    local base
    base=$(cd "$(dirname "$manifest")" && pwd)
    # A relative PAGE is looked for beside the manifest, then (as quenlaris
    # itself opens it) in the current directory.
    awk -F'\t' -v OFS='\t' -v base="$base" -v cwd="$PWD" '
      function readable(path,   line, ok) {
        ok = (getline line < path) >= 0
        close(path)
        return ok
      }
      BEGIN { fc = 1; uc = 2 }
      { sub(/\r$/, "") }
      # A header names the columns (quenlaris reads it the same way): a
      # first line with "file" and "url" cells and no absolute URL.
      NR == 1 && !/\t(https?|ftp):\/\// {
        header = 0
        for (i = 1; i <= NF; i++) {
          if (tolower($i) == "file") { f = i; header++ }
          if (tolower($i) == "url") { u = i; header++ }
        }
        if (header == 2) { fc = f; uc = u; next }
      }
      NF >= 2 && $fc != "" {
        path = $fc
        if (substr(path, 1, 1) != "/") path = readable(base "/" path) ? base "/" path : cwd "/" path
        if (!readable(path)) { print "compare.sh: cannot read " path > "/dev/stderr"; bad = 1; exit }
        print path, $uc
      }
      END { exit bad }
    ' "$manifest" >"$out" || exit 2
  else
    (cd "$pages" && find . -type f \( -name '*.html' -o -name '*.htm' \) | sort) |
      awk -v OFS='\t' -v base="$pages" '
        { path = substr($0, 3); print base "/" path, "http://example.test/" path }
      ' >"$out"
  fi
  [ -s "$out" ] || die "no pages found (pages $pages, manifest ${manifest:-none})"
  echo "$out"
}

# Many small pages: N pages of about 2 KB, one link each.
small_manifest() {
  local n=$1 dir="$work/small-$1" out="$work/small-$1.tsv"
  if [ ! -f "$out" ]; then
    mkdir -p "$dir"
    awk -v n="$n" -v dir="$dir" -v OFS='\t' 'BEGIN {
      text = "Opening hours, prices and directions for the shop on the corner. "
      para = ""
      for (j = 0; j < 20; j++) para = para text
      for (i = 1; i <= n; i++) {
        file = sprintf("%s/page-%05d.html", dir, i)
        printf "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n" >file
        printf "<title>Page %d</title></head>\n<body>\n<h1>Page %d</h1>\n", i, i >file
        printf "<p>%s</p>\n", para >file
        printf "<p><a href=\"/pages/page-%05d.html\">next page</a></p>\n", i + 1 >file
        printf "</body></html>\n" >file
        close(file)
        print file, sprintf("http://shop.example.test/pages/page-%05d.html", i) >(dir ".tsv.tmp")
      }
    }'
    mv "$dir.tsv.tmp" "$out"
  fi
  echo "$out"
}

# The pages of a manifest as a web archive, PAGES.warc.gz (a gzip member per
# record) and PAGES.warc, written by GNU wget, which fetches each page from
# a local HTTP server: python3's http.server over a directory where page N
# of the manifest is page-0000N.html (a link to the page file), so its type
# is text/html. The target URIs are the server's URLs. Made once per
# manifest in the work directory and reused; prints the directory, which
# also holds `counts` (records, pages and links as the warcio peer reads
# the .warc).
server_pid=""
stop_server() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  server_pid=""
  return 0
}
warc_capture() {
  local list=$1 dir
  dir="$work/warc-$(md5sum <"$list" | cut -c1-12)"
  if [ -f "$dir/pages.warc.gz" ] && [ -f "$dir/pages.warc" ] && [ -f "$dir/counts" ]; then
    echo "$dir"
    return
  fi
  echo "compare.sh: capturing the pages into $dir with wget" >&2
  local tmp="$dir.tmp"
  rm -rf "$tmp"
  mkdir -p "$tmp/srv"
  local page n=0 served=()
  while IFS=$'\t' read -r page _; do
    n=$((n + 1))
    served+=("$(printf 'page-%05d.html' "$n")")
    ln -s "$page" "$tmp/srv/${served[n - 1]}"
  done <"$list"
  trap stop_server EXIT
  (cd "$tmp/srv" && exec python3 -u -m http.server --bind 127.0.0.1 0) >"$tmp/server.log" 2>&1 &
  server_pid=$!
  local port="" try
  for ((try = 0; try < 100; try++)); do
    port=$(sed -n 's/^Serving HTTP on .* port \([0-9][0-9]*\).*/\1/p' "$tmp/server.log")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { stop_server; die "the local HTTP server did not start: $(cat "$tmp/server.log")"; }
  printf "http://127.0.0.1:$port/%s\n" "${served[@]}" >"$tmp/urls.txt"
  # Without keep-alive: http.server closes each connection after its answer,
  # and a request that wget sends on a connection being closed gets nothing.
  local status=0 compression
  for compression in "" --no-warc-compression; do
    (cd "$tmp" && wget --no-verbose --no-http-keep-alive --tries=1 --timeout=60 --no-proxy \
      --input-file=urls.txt --output-document=/dev/null --warc-file=pages $compression) \
      >>"$tmp/wget.log" 2>&1 || status=$?
    [ "$status" = 0 ] || break
  done
  stop_server
  trap - EXIT
  if [ "$status" != 0 ]; then
    grep -v ' 200 OK$' "$tmp/wget.log" | tail -5 >&2
    die "wget failed (status $status) capturing the pages from 127.0.0.1:$port (log: $tmp/wget.log)"
  fi
  NODE_PATH="$work/npm/node_modules" node "$repo/bench/peers/warcio_links.js" "$tmp/pages.warc" \
    2>"$tmp/counts" >/dev/null || die "warcio cannot read $tmp/pages.warc: $(cat "$tmp/counts")"
  local pages_n
  pages_n=$(awk '{ print $4 }' "$tmp/counts")
  [ "$pages_n" = "$n" ] || die "the archive holds $pages_n pages, the manifest $n"
  rm -rf "$dir"
  mv "$tmp" "$dir"
  echo "$dir"
}

manifest_bytes() {
  cut -f1 "$1" | tr '\n' '\0' | xargs -0 stat -c %s | awk '{ s += $1 } END { print s + 0 }'
}

# --- the tools -------------------------------------------------------------

names=()
commands=()
link_patterns=()
# add_tool NAME COMMAND [PATTERN]: PATTERN marks the output lines that are
# links (default: the command line's jsonl event field).
add_tool() {
  names+=("$1")
  commands+=("$2")
  link_patterns+=("${3:-\"event\":\"AddLinkToQueue\"}")
}

quenlaris_command() {  # manifest jobs
  quenlaris_input_command --manifest "$1" "$2"
}

# quenlaris_input_command --manifest|--warc FILE [JOBS]: all cores when JOBS
# is empty.
quenlaris_input_command() {
  local cmd
  cmd=$(printf '%q ' "$quenlaris" extract "$1" "$2")
  [ -n "${3:-}" ] && cmd+="--jobs $3 "
  cmd+="--format jsonl --spider-ext-domains "
  local pair
  for pair in "${pairs[@]}"; do cmd+="--link $pair "; done
  echo "$cmd"
}

# The serve case: bench/serve_bench pipelines `Extract` calls over one
# `quenlaris serve` (one extractor per page, asynchronous advice, the same
# pairs and --spider-ext-domains, pages read as UTF-8) and writes the
# server's event lines to standard output as they come; its links are the
# lines of `AddLinkToQueue` events. SERVE_BENCH names another host command:
# it gets the two-column manifest as its last argument and writes the
# server's event lines the same way. Timed as one more row of the corpus case.
serve_row() {
  local cmd=${SERVE_BENCH:-}
  [ "$cmd" = off ] && return 0
  if [ -z "$cmd" ]; then
    cmd=$(printf '%q ' "$work/peers/serve_bench" --quenlaris "$quenlaris")
    local pair
    for pair in "${pairs[@]}"; do cmd+="--link $pair "; done
  fi
  add_tool "quenlaris serve" "$cmd $(printf '%q' "$1")" '"name":"AddLinkToQueue"'
}

set_tools() {  # manifest case
  names=()
  commands=()
  link_patterns=()
  add_tool "quenlaris --jobs 1" "$(quenlaris_command "$1" 1)"
  # --jobs 2 on both cases (its target), and all cores on the corpus when
  # there are more than two.
  if [ "$cores" -gt 1 ]; then
    add_tool "quenlaris --jobs 2" "$(quenlaris_command "$1" 2)"
  fi
  if [ "$2" = corpus ] && [ "$cores" -gt 2 ]; then
    add_tool "quenlaris --jobs $cores" "$(quenlaris_command "$1" "$cores")"
  fi
  [ "$2" = corpus ] && serve_row "$1"
  add_tool "libxml2 (C)" "$(printf '%q ' "$work/peers/libxml2_links" "$1")"
  add_tool "htmlparser2 + URL (Node)" \
    "NODE_PATH=$(printf '%q' "$work/npm/node_modules") $(printf '%q ' node "$repo/bench/peers/htmlparser2_links.js" "$1")"
  add_tool 'memchr "<" (C)' "$(printf '%q ' "$work/peers/memchr_count" "$1")"
}

# One run: wall time in microseconds and CPU seconds (user + system).
timefile="$work/time.txt"
run_once() {
  local t0 t1 TIMEFORMAT='%3U %3S'
  t0=${EPOCHREALTIME/[.,]/}
  { time eval "$1" >/dev/null 2>/dev/null; } 2>"$timefile" || true
  t1=${EPOCHREALTIME/[.,]/}
  echo "$((t1 - t0)) $(awk '{ printf "%.3f", $1 + $2 }' "$timefile")"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs the tools of names/commands: fills links, walls and cpus (one entry
# per tool; walls and cpus hold every run's figure).
links=()
walls=()
cpus=()
measure() {
  local n=${#names[@]} i r
  links=()
  walls=()
  cpus=()
  # One untimed run each counts the links and warms the page cache.
  for ((i = 0; i < n; i++)); do
    local status=0
    links[i]=$(eval "${commands[i]}" 2>/dev/null | grep -c -F "${link_patterns[i]}") || status=$?
    [ "$status" -le 1 ] || echo "compare.sh: ${names[i]} failed (status $status)" >&2
    case "${names[i]}" in memchr* | zcat*) links[i]="-" ;; esac
    walls[i]=""
    cpus[i]=""
    # The component process must report what the command line reports.
    if [ "${names[i]}" = "quenlaris serve" ] && [ "${links[i]}" != "${links[0]}" ]; then
      echo "compare.sh: quenlaris serve reported ${links[i]} links, ${names[0]} ${links[0]}" >&2
    fi
  done
  for ((r = 1; r <= runs; r++)); do
    for ((i = 0; i < n; i++)); do
      local wall cpu
      read -r wall cpu < <(run_once "${commands[i]}")
      walls[i]+=" $wall"
      cpus[i]+=" $cpu"
    done
  done
}

# The figures of each case's rows, by "case|tool": median wall time (us),
# median and fastest CPU time (s), MB/s from the median wall time.
declare -A fig_wall fig_cpu fig_cpu_min fig_mbs

run_case() {  # title manifest case
  local title=$1 list=$2 kind=$3
  set_tools "$list" "$kind"
  local pages_n bytes
  pages_n=$(grep -c . "$list")
  bytes=$(manifest_bytes "$list")
  local n=${#names[@]} i
  measure
  echo
  echo "### $title: $pages_n pages, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB, median of $runs runs"
  echo
  echo "| tool | wall s | CPU s | pages/s | MB/s | links | speed vs quenlaris --jobs 1 |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  local base_wall
  base_wall=$(median <<<"${walls[0]}")
  for ((i = 0; i < n; i++)); do
    local wall cpu
    wall=$(median <<<"${walls[i]}")
    cpu=$(median <<<"${cpus[i]}")
    fig_wall["$kind|${names[i]}"]=$wall
    fig_cpu["$kind|${names[i]}"]=$cpu
    fig_cpu_min["$kind|${names[i]}"]=$(tr ' ' '\n' <<<"${cpus[i]}" | grep . | sort -g | head -1)
    fig_mbs["$kind|${names[i]}"]=$(awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.1f", b / 1e6 / (w / 1e6) }')
    awk -v name="${names[i]}" -v w="$wall" -v c="$cpu" -v p="$pages_n" -v b="$bytes" \
      -v l="${links[i]}" -v bw="$base_wall" 'BEGIN {
        s = w / 1e6
        printf "| %s | %.3f | %.2f | %.0f | %.1f | %s | %.2fx |\n", name, s, c, p / s, b / 1e6 / s, l, bw / w
      }'
  done
}

# The web-archive case: records/s and MB/s count the records of the archive
# and its decoded bytes (the .warc's size); the --manifest row counts its
# page files and their bytes. The last column is each row's wall time over
# zcat's.
run_warc_case() {  # manifest
  local list=$1 dir
  dir=$(warc_capture "$list")
  local gz="$dir/pages.warc.gz" plain="$dir/pages.warc"
  local records pages_n page_bytes decoded packed
  read -r _ records _ pages_n _ _ <"$dir/counts"
  page_bytes=$(manifest_bytes "$list")
  decoded=$(stat -c %s "$plain")
  packed=$(stat -c %s "$gz")
  names=()
  commands=()
  link_patterns=()
  add_tool "zcat .warc.gz" "$(printf '%q ' zcat "$gz")"
  local has_warc=0
  if "$quenlaris" extract --help 2>/dev/null | grep -q -- '--warc'; then
    has_warc=1
    add_tool "quenlaris --warc .warc.gz" "$(quenlaris_input_command --warc "$gz")"
    add_tool "quenlaris --warc .warc.gz --jobs 1" "$(quenlaris_input_command --warc "$gz" 1)"
    add_tool "quenlaris --warc .warc" "$(quenlaris_input_command --warc "$plain")"
    add_tool "quenlaris --manifest (the page files)" "$(quenlaris_input_command --manifest "$list")"
  else
    echo "compare.sh: $quenlaris has no extract --warc; its rows are left out" >&2
  fi
  add_tool "warcio + htmlparser2 (Node) .warc.gz" \
    "NODE_PATH=$(printf '%q' "$work/npm/node_modules") $(printf '%q ' node "$repo/bench/peers/warcio_links.js" "$gz")"
  local n=${#names[@]} i
  measure
  # The archive's rows must find the same links.
  for ((i = 2; i < n; i++)); do
    case "${names[i]}" in
      "quenlaris --warc"*)
        [ "${links[i]}" = "${links[1]}" ] ||
          echo "compare.sh: ${names[i]} reported ${links[i]} links, ${names[1]} ${links[1]}" >&2 ;;
    esac
  done
  echo
  echo "### Web archive of the corpus pages (wget): $records records, $pages_n pages;" \
    "$(awk -v p="$packed" -v d="$decoded" 'BEGIN { printf ".warc.gz %.1f MB, decoded %.1f MB", p / 1e6, d / 1e6 }');" \
    "median of $runs runs"
  echo
  echo "| tool | wall s | CPU s | records/s | MB/s | links | time vs zcat |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  local zcat_wall
  zcat_wall=$(median <<<"${walls[0]}")
  local row_wall=() row_mbs=()
  for ((i = 0; i < n; i++)); do
    local wall cpu count bytes
    wall=$(median <<<"${walls[i]}")
    cpu=$(median <<<"${cpus[i]}")
    count=$records
    bytes=$decoded
    case "${names[i]}" in *--manifest*) count=$pages_n; bytes=$page_bytes ;; esac
    row_wall[i]=$wall
    row_mbs[i]=$(awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.1f", b / 1e6 / (w / 1e6) }')
    awk -v name="${names[i]}" -v w="$wall" -v c="$cpu" -v p="$count" -v m="${row_mbs[i]}" \
      -v l="${links[i]}" -v zw="$zcat_wall" 'BEGIN {
        s = w / 1e6
        printf "| %s | %.3f | %.2f | %.0f | %s | %s | %.2fx |\n", name, s, c, p / s, m, l, w / zw
      }'
  done
  [ "$has_warc" = 1 ] || return 0
  echo
  echo "(--manifest row: pages/s and MB/s of its page files, $(awk -v b="$page_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB)"
  awk -v z="$zcat_wall" -v all="${row_wall[1]}" -v one="${row_wall[2]}" -v peer="${row_wall[n - 1]}" \
    -v plain="${row_mbs[3]}" -v manifest="${row_mbs[4]}" 'BEGIN {
      printf "- .warc.gz, all cores: %.2fx zcat (target at most 1.2x)\n", all / z
      printf "- .warc.gz, --jobs 1: %.2fx zcat (target at most 1.6x)\n", one / z
      printf "- .warc: %s MB/s, %.0f%% of --manifest'"'"'s %s MB/s (target at least 80%%)\n", plain, 100 * plain / manifest, manifest
      printf "- .warc.gz, all cores: %.1fx the warcio peer'"'"'s speed (target at least 10x)\n", peer / all
    }'
}

# Start-up: `quenlaris --version` against /bin/true, each started 50 times
# in a row from the shell per timed run, the two alternating run by run.
startup_case() {
  names=()
  commands=()
  link_patterns=()
  add_tool "/bin/true" 'for _ in {1..50}; do /bin/true; done'
  add_tool "quenlaris --version" \
    "for _ in {1..50}; do $(printf '%q' "$quenlaris") --version; done"
  measure
  fig_wall["startup|/bin/true"]=$(median <<<"${walls[0]}")
  fig_wall["startup|quenlaris --version"]=$(median <<<"${walls[1]}")
  fig_cpu["startup|/bin/true"]=$(median <<<"${cpus[0]}")
  fig_cpu["startup|quenlaris --version"]=$(median <<<"${cpus[1]}")
}

# Each target beside its figure, met or not. A target whose rows were not
# measured (a case left out, one core) says so.
print_targets() {
  echo
  echo "### The targets"
  echo
  local c="corpus" s="small"
  local -A case_name=([corpus]="corpus" [small]="small pages")
  # target LABEL FIGURE-TEXT VALUE OP LIMIT
  target() {
    local verdict
    verdict=$(awk -v v="$3" -v l="$5" -v op="$4" 'BEGIN {
      ok = (op == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "not met" }')
    local bound="at least"
    [ "$4" = ">=" ] || bound="at most"
    echo "- $1: $2 (target $bound $5): $verdict"
  }
  have() { [ -n "${fig_wall[$1]:-}" ]; }
  if have "$c|quenlaris --jobs 1"; then
    target "corpus, --jobs 1, MB/s" "${fig_mbs[$c|quenlaris --jobs 1]}" \
      "${fig_mbs[$c|quenlaris --jobs 1]}" ">=" 700
  fi
  if have "$c|quenlaris --jobs 1" && have "$c|libxml2 (C)"; then
    local q=${fig_cpu[$c|quenlaris --jobs 1]} lx=${fig_cpu_min[$c|libxml2 (C)]}
    echo "  (libxml2 CPU: fastest ${lx} s, median ${fig_cpu[$c|libxml2 (C)]} s; quenlaris --jobs 1 median ${q} s)"
    target "corpus, CPU time of libxml2's fastest run over quenlaris --jobs 1's" \
      "$(awk -v a="$lx" -v b="$q" 'BEGIN { printf "%.1fx", a / b }')" \
      "$(awk -v a="$lx" -v b="$q" 'BEGIN { print a / b }')" ">=" 10
  fi
  local k
  for k in "$c" "$s"; do
    if have "$k|quenlaris --jobs 1" && have "$k|quenlaris --jobs 2"; then
      local r
      r=$(awk -v a="${fig_wall[$k|quenlaris --jobs 1]}" -v b="${fig_wall[$k|quenlaris --jobs 2]}" 'BEGIN { print a / b }')
      target "${case_name[$k]}, --jobs 2's speed over --jobs 1's" "$(printf '%.2fx' "$r")" "$r" ">=" 1.85
    fi
  done
  if have "$s|quenlaris --jobs 1" && have "$s|memchr \"<\" (C)"; then
    local r
    r=$(awk -v a="${fig_wall[$s|quenlaris --jobs 1]}" -v b="${fig_wall[$s|memchr \"<\" (C)]}" 'BEGIN { print a / b }')
    target "small pages, quenlaris --jobs 1's time over the memchr reader's" "$(printf '%.2fx' "$r")" "$r" "<=" 1.3
  fi
  if have "$s|quenlaris --jobs 1" && have "$s|libxml2 (C)"; then
    local r
    r=$(awk -v a="${fig_wall[$s|libxml2 (C)]}" -v b="${fig_wall[$s|quenlaris --jobs 1]}" 'BEGIN { print a / b }')
    target "small pages, libxml2's time over quenlaris --jobs 1's" "$(printf '%.2fx' "$r")" "$r" ">=" 3
  fi
  if have "$c|quenlaris serve" && have "$c|quenlaris --jobs 1"; then
    local r
    r=$(awk -v a="${fig_wall[$c|quenlaris --jobs 1]}" -v b="${fig_wall[$c|quenlaris serve]}" 'BEGIN { print a / b }')
    target "corpus, serve's speed over the command's (--jobs 1)" "$(printf '%.2fx' "$r")" "$r" ">=" 0.7
  fi
  if have "startup|/bin/true"; then
    local r
    r=$(awk -v a="${fig_wall[startup|quenlaris --version]}" -v b="${fig_wall[startup|/bin/true]}" 'BEGIN { print a / b }')
    echo "  (50 starts: /bin/true $(awk -v w="${fig_wall[startup|/bin/true]}" 'BEGIN { printf "%.1f ms", w / 1e3 }')," \
      "quenlaris --version $(awk -v w="${fig_wall[startup|quenlaris --version]}" 'BEGIN { printf "%.1f ms", w / 1e3 }') wall)"
    target "start-up, quenlaris --version's time over /bin/true's" "$(printf '%.2fx' "$r")" "$r" "<=" 1.5
  fi
  [ "$cores" -gt 1 ] || echo "- --jobs 2: one core, not measured"
}

install_packages
build_peers
find_quenlaris
export LC_ALL=C
corpus_list=$(corpus_manifest)
small_list=""
[ "$small" -gt 0 ] && small_list=$(small_manifest "$small")
echo "## bench/compare.sh on $(uname -m), $cores cores; $("$quenlaris" --version 2>/dev/null | head -1)"
echo "pairs: ${pairs[*]}; quenlaris with --format jsonl --spider-ext-domains; output to /dev/null"
run_case "Corpus ($pages)" "$corpus_list" corpus
if [ -n "$small_list" ]; then
  run_case "Many small pages (generated, one link each)" "$small_list" small
fi
startup_case
print_targets
if [ "$warc" = 1 ]; then
  run_warc_case "$corpus_list"
fi
