#!/usr/bin/env bash
# Keeps the map of the code true (docs/architecture.md):
#  - every file a source comment names exists: a path with a folder (from the top or from the file's
#    folder), or a bare file name somewhere in the tree; likewise every file the map and the READMEs name
#    in backticks;
#  - every #include keeps the layering: a folder includes only its own layer and those below it;
#  - every source file of a kernel driver opens that driver's namespace (drivers::bulk, drivers::iso).
# Usage: tools/check-map.sh [top]; prints each break and exits 1 when there is one.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
fi
declare -A present base
for f in "${files[@]}"; do
  present[$f]=1
  base[${f##*/}]=1
done

breaks=0
say() {
  echo "$1"
  breaks=$((breaks + 1))
}

# What each top folder may include, besides itself ("*": anything).
declare -A may=(
  [platform]=""
  [include]="platform"
  [drivers]="include platform"
  [asio]="include platform"
  [unified_asio]="include platform"
  [setup]="include platform"
  [panel]="asio/common asio/devinfo include platform"
  # The simulated peers implement the drivers' adapter interfaces, which is all they may see of a driver.
  [sim]="include platform drivers/bulk/adapter_interfaces.h drivers/iso/adapter_interfaces.h"
  [tools]="*" [bench]="*" [fuzz]="*" [tests]="*"
)
# Twins never see each other: each kernel driver and each device-specific ASIO driver stands alone.
declare -A twin=([drivers/bulk]=drivers/iso [drivers/iso]=drivers/bulk [asio/bulk]=asio/iso [asio/iso]=asio/bulk)

allowed() {  # file-top included-path
  local from=$1 path=$2 rule
  [ "${path%%/*}" = "$from" ] && return 0
  for rule in ${may[$from]-}; do
    [ "$rule" = "*" ] && return 0
    case "$path" in "$rule" | "$rule"/*) return 0 ;; esac
  done
  return 1
}

sources=()
for f in "${files[@]}"; do case "$f" in *.h | *.cpp) sources+=("$f") ;; esac; done

# Files named in comments: "file:line:name" for each name that looks like one of the tree's files.
while IFS=: read -r f line name; do
  if [[ $name == */* ]]; then
    [ -n "${present[$name]-}" ] && continue
    rel=$(realpath -m --relative-to=. "$(dirname "$f")/$name")
    [ -n "${present[$rel]-}" ] && continue
  elif [ -n "${base[$name]-}" ]; then
    continue
  fi
  say "$f:$line: names $name, which does not exist"
done < <(grep -nH '//' "${sources[@]}" | sed -E 's#^([^:]+:[0-9]+):.*//(.*)$#\1:\2#' |
         awk -F: '{ head = $1 ":" $2 ":"; rest = substr($0, length(head) + 1)
                    while (match(rest, /(^|[^A-Za-z0-9_.\/-])([A-Za-z0-9_-]+\/)*[A-Za-z0-9_-]+\.(h|cpp|md|sh)([^A-Za-z0-9_]|$)/)) {
                      name = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
                      sub(/^[^A-Za-z0-9_-]/, "", name); sub(/[^A-Za-z0-9_]$/, "", name)
                      print head name } }')

# Files the map and the READMEs name in backticks.
while IFS=: read -r f name; do
  if [[ $name == */* ]]; then
    [ -n "${present[$name]-}" ] && continue
  elif [ -n "${base[$name]-}" ]; then
    continue
  fi
  say "$f: names $name, which does not exist"
done < <(grep -oHE '`[A-Za-z0-9_/.-]+\.(h|cpp|md|sh)`' docs/*.md $(printf '%s\n' "${files[@]}" | grep 'README.md$') |
         tr -d '`')

# Includes: "file:path" for each quoted include.
while IFS=: read -r f path; do
  ftop=${f%%/*}
  [ -n "${may[$ftop]+x}" ] || continue
  [ -n "${present[$path]-}" ] || continue  # a system or generated header
  allowed "$ftop" "$path" || say "$f: includes $path, above its layer"
  for t in "${!twin[@]}"; do
    case "$f" in "$t"/*) case "$path" in "${twin[$t]}"/*) say "$f: includes its twin's $path" ;; esac ;; esac
  done
done < <(grep -H '^#include "' "${sources[@]}" | sed -E 's/^([^:]+):#include "([^"]+)".*/\1:\2/')

# Each kernel driver's code is in its own namespace, so that one program can hold both drivers' classes
# of the same names; driver_namespace.h only names it for the shared headers.
for f in "${sources[@]}"; do
  case "$f" in drivers/bulk/* | drivers/iso/*) ;; *) continue ;; esac
  [ "${f##*/}" = driver_namespace.h ] && continue
  driver=${f#drivers/}
  driver=${driver%%/*}
  grep -q "^namespace drivers::$driver {" "$f" || say "$f: its code is not in namespace drivers::$driver"
done

if [ "$breaks" -ne 0 ]; then
  echo "check-map: $breaks breaks" >&2
  exit 1
fi
echo "check-map: every named file exists, every include keeps the layering, every driver file its namespace"
