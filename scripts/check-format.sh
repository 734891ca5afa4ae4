#!/usr/bin/env bash
# Checks that the C and C++ lines changed since a base revision read as
# .clang-format says: prints clang-format's diff for them and fails when
# there is one.  Only changed lines: older code is formatted when it is next
# touched, so a change never drags whole files of reformatting with it.
#
# The base is $FORMAT_BASE when set, else where this branch left its
# upstream (when it has commits of its own there), else the commit before
# HEAD.  A history of one commit is all new lines, so its files are checked
# whole; a shallow clone cut at HEAD cannot tell its new lines from old ones
# and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

DIRS=(client app tests bench tools)
EXTENSIONS=c,cc,cpp,h,mm

base=${FORMAT_BASE:-}
# A branch at its upstream's commit (CI on the main line itself) has no
# lines of its own there: its last commit is what is new.
if [ -z "$base" ] && upstream=$(git rev-parse --abbrev-ref --symbolic-full-name '@{upstream}' 2>/dev/null); then
  base=$(git merge-base HEAD "$upstream" 2>/dev/null || true)
  [ "$base" != "$(git rev-parse HEAD)" ] || base=
fi
if [ -z "$base" ] && git rev-parse -q --verify 'HEAD~1^{commit}' >/dev/null; then
  base=HEAD~1
fi

if [ -n "$base" ]; then
  echo "format: lines changed since $(git rev-parse --short "$base^{commit}")"
  # git clang-format exits 0 whatever it finds: what it prints tells.
  out=$(git clang-format --diff --extensions "$EXTENSIONS" "$base" -- "${DIRS[@]}")
  case "$out" in
    "no modified files to format" | "clang-format did not modify any files" | "")
      exit 0
      ;;
  esac
  echo "$out"
  echo "format: the lines above differ from .clang-format (git clang-format $base fixes them)" >&2
  exit 1
fi

if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
  echo "format: a shallow clone holds no base to compare with; set FORMAT_BASE or fetch more history" >&2
  exit 1
fi

# The root commit: every line is new.
echo "format: the first commit, every file whole"
status=0
while IFS= read -r -d '' file; do
  [[ ",$EXTENSIONS," == *",${file##*.},"* ]] || continue
  if ! diff -u --label "a/$file" --label "b/$file" "$file" <(clang-format --style=file "$file"); then
    status=1
  fi
done < <(git ls-files -z -- "${DIRS[@]}")
[ $status -eq 0 ] || echo "format: the files above differ from .clang-format" >&2
exit $status
