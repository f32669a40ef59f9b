#!/usr/bin/env bash
# Checks that the C and C++ lines changed since the commit named in scripts/format-base follow
# .clang-format; lines nobody touched since are left as they are. Prints the changes clang-format
# wants and fails when there are any. Run by scripts/run-tests.sh; by hand, it also sees what is
# not yet committed. A clone without the base commit (a shallow one) checks the last commit only.
set -euo pipefail
cd "$(dirname "$0")/.."

base=$(tr -d '[:space:]' < scripts/format-base)
if ! git cat-file -e "${base}^{commit}" 2>/dev/null; then
  echo "format check: base ${base} is not in this clone; checking the last commit only"
  if ! git cat-file -e "HEAD~1^{commit}" 2>/dev/null; then
    echo "format check: no parent commit either; nothing to compare with"
    exit 0
  fi
  base=HEAD~1
fi

# git clang-format (of Debian's clang-format 14) exits 0 whether or not it would change something,
# so the diff it prints is the verdict.
output=$(git clang-format --diff --binary clang-format --extensions c,cc,cpp,h,hpp "$base" 2>&1)
if grep -q '^diff --git' <<< "$output"; then
  echo "$output"
  echo "format check: the lines above, changed since ${base:0:12}, differ from .clang-format;"
  echo "  'git clang-format ${base:0:12}' rewrites them"
  exit 1
fi
echo "format check: the lines changed since ${base:0:12} follow .clang-format"
