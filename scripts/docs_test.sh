#!/usr/bin/env bash
# The README and docs/ against the tree: every folder under src/ has its
# line in docs/layout.md, every page of docs/ is linked from the README, and
# every link between these pages names a file (and a heading) that is there.
#   scripts/docs_test.sh [root]   (default: this clone)
# A line of the layout is a folder at the start of a line (src/base/), a
# subfolder of the last such folder indented by two spaces (  config/), or a
# folder named in the text of the deepest listed folder above it
# (testing/: ..., testing/nsnode/ ...).
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$ROOT"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
[[ -f docs/layout.md ]] || { echo "FAIL: no docs/layout.md" >&2; exit 1; }

# Every folder under src/, parents of deeper ones included. The tree's own
# files only: scripts/setup installs node packages below src/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files src)
else
  files=$(find src -type f -not -path '*/node_modules/*')
fi
folders=$(awk -F/ '{p = $1; for (i = 2; i < NF; i++) { p = p "/" $i; print p } }' <<<"$files" | sort -u)

# The layout's code block as "folder<TAB>its text", one line per folder.
entries=$(awk '
  /^```/ { inblock = !inblock; next }
  !inblock { next }
  match($0, /^[^ ]+\//) { top = substr($0, 1, RLENGTH); cur = top; text[cur] = substr($0, RLENGTH + 1); order[++n] = cur; next }
  match($0, /^  [^ ]+\//) { cur = top substr($0, 3, RLENGTH - 2); text[cur] = substr($0, RLENGTH + 1); order[++n] = cur; next }
  cur != "" { text[cur] = text[cur] " " $0 }
  END { for (i = 1; i <= n; i++) printf "%s\t%s\n", order[i], text[order[i]] }
' docs/layout.md)

while IFS= read -r d; do
  [[ -n $d ]] || continue
  awk -F'\t' -v d="$d/" '$1 == d { found = 1 } END { exit !found }' <<<"$entries" && continue
  # The deepest listed folder above it, and the folder as that one names it.
  above=$(awk -F'\t' -v d="$d/" 'index(d, $1) == 1 && length($1) > length(best) { best = $1 } END { print best }' <<<"$entries")
  if [[ -z $above ]]; then
    fail "docs/layout.md has no line for $d"
    continue
  fi
  rel=${d#"$above"}/
  awk -F'\t' -v a="$above" -v r="$rel" '
    $1 == a { t = " " $2; n = split(t, w, /[ (),;]/); for (i = 1; i <= n; i++) if (w[i] == r || index(w[i], r ":") == 1) found = 1 }
    END { exit !found }' <<<"$entries" ||
    fail "docs/layout.md has no line for $d (neither its own nor \"$rel\" in the text of $above)"
done <<<"$folders"

# Every page of docs/ is linked from the README.
for page in docs/*.md; do
  grep -qF "]($page)" README.md || fail "README.md does not link $page"
done

# Every relative link of these pages names a file of the tree.
for f in README.md docs/*.md; do
  dir=$(dirname "$f")
  while IFS= read -r link; do
    [[ -n $link ]] || continue
    target=${link%%#*}
    [[ -z $target || $target == *://* || $target == mailto:* ]] && continue
    [[ -e $dir/$target ]] || { fail "$f links $link, which is not there"; continue; }
    # A section by its heading's anchor: lower case, spaces as hyphens,
    # no punctuation but hyphens and underscores.
    [[ $link == *#* ]] || continue
    anchor=${link#*#}
    sed -n 's/^#\{1,6\} //p' "$dir/$target" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g' |
      grep -qxF -e "$anchor" || fail "$f links $link: $target has no heading of that anchor"
  done < <(grep -o '](\([^)]*\))' "$f" | sed 's/^](\(.*\))$/\1/' || true)
done

((failed == 0)) || exit 1
echo PASS
