#!/usr/bin/env bash
# Fails when modules of the engine include each other in a cycle.
#   check-include-cycles.sh DIR [A:B[:C...] ...]
# A module is the header X.h with its X.cpp, in DIR or one of its folders; a module depends
# on another when one of its files includes the other's header. Every group of modules that
# reach each other is printed with the includes that tie it. An A:B[:C...] argument allows a
# group made of those modules only (a pair the design needs), so a listed group may lose
# members but never gain one.
set -euo pipefail
dir=${1:?usage: check-include-cycles.sh DIR [A:B[:C...] ...]}
shift

# Sources without a header of their own belong to the module whose header declares them.
declare -A owner=([UmGraphicsDraw]=UmGraphics [UmSoftSound]=UmSound [UmSoundStream]=UmSound
                 [UmSoundPosition]=UmSound                  [SdlAudioMessages]=SdlShared)

declare -A module=()
while read -r header; do module[$(basename "$header" .h)]=1; done < <(find "$dir" -name '*.h')

edges=""
while read -r file; do
  name=$(basename "${file%.*}")
  from=${owner[$name]:-$name}
  if [ -z "${module[$from]:-}" ]; then
    echo "$file: no header of its own and no owning module listed in $(basename "$0")" >&2
    exit 2
  fi
  while read -r included; do
    to=$(basename "$included" .h)
    # Only this tree's headers count: the public header and library headers are not modules.
    if [ -n "${module[$to]:-}" ] && [ "$to" != "$from" ] && [[ "$included" != ../../* ]]; then
      edges+="$from $to"$'\n'
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$dir" -name '*.h' -o -name '*.cpp' | sort)

printf '%s' "$edges" | sort -u | awk -v allowed="$*" '
  # Whether every module of the group is named in one of the allowed lists.
  function allowedGroup(members,    lists, listCount, l, names, k, known, m, memberCount, i, ok) {
    listCount = split(allowed, lists, " ")
    memberCount = split(members, m, " ")
    for (l = 1; l <= listCount; l++) {
      delete known
      split(lists[l], names, ":")
      for (k in names) known[names[k]] = 1
      ok = 1
      for (i = 1; i <= memberCount; i++) if (!(m[i] in known)) ok = 0
      if (ok) return 1
    }
    return 0
  }
  BEGIN { n = 0 }
  { if (!($1 in id)) { id[$1] = n; name[n++] = $1 }
    if (!($2 in id)) { id[$2] = n; name[n++] = $2 }
    reach[id[$1], id[$2]] = 1; edge[NR] = $0 }
  END {
    # Which module reaches which (transitive closure; the graph has a few dozen modules).
    for (k = 0; k < n; k++) for (i = 0; i < n; i++) if ((i, k) in reach)
      for (j = 0; j < n; j++) if ((k, j) in reach) reach[i, j] = 1
    failed = 0
    for (i = 0; i < n; i++) {
      if (done[i] || !((i, i) in reach)) continue
      members = ""; count = 0
      for (j = 0; j < n; j++) if ((i, j) in reach && (j, i) in reach) {
        done[j] = 1; inGroup[j] = 1; members = members " " name[j]; count++
      }
      if (allowedGroup(members)) { delete inGroup; continue }
      failed = 1
      printf "include cycle through %d modules:%s\n", count, members
      for (e = 1; e <= NR; e++) { split(edge[e], p, " "); if (inGroup[id[p[1]]] && inGroup[id[p[2]]]) print "  " p[1] " -> " p[2] }
      delete inGroup
    }
    exit failed
  }'
