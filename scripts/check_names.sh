#!/usr/bin/env bash
# Checks every identifier of the project's own sources against the naming rules of .clang-tidy
# (Google C++ style) and fails on the first file that breaks them.
#
#   scripts/check_names.sh BUILD_DIR [MORE_BUILD_DIRS...]   check (what `make test` runs)
#   FIX=1 scripts/check_names.sh BUILD_DIR ...               rename in place instead
#
# Each BUILD_DIR is a configured CMake build with compile_commands.json; the check reads the
# union of their translation units (the main tree, the fuzz targets and the benchmarks live in
# different builds). clang-tidy is clang 14, which knows C++23 as c++2b and has no GCC
# sanitizer flags, so the commands are adapted for it in a private copy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ $# -eq 0 ]]; then
  echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2
  exit 2
fi

# Headers that the build generates (the embedded pages and schema) must exist for clang to
# read the files that include them; a configured build that was never built makes them here.
for b in "$@"; do
  [[ -f "$b/build.ninja" ]] || continue
  mapfile -t generated < <(ninja -C "$b" -t targets all | grep -oE '^[^:]*(embedded/[^:]*|\.skel)\.h' | sort -u)
  if [[ ${#generated[@]} -gt 0 ]]; then ninja -C "$b" "${generated[@]}" >/dev/null; fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$root" "$work/compile_commands.json" "$@" <<'EOF'
import json, os, re, sys
root, out, builds = sys.argv[1], sys.argv[2], sys.argv[3:]
seen, merged = set(), []
own = re.compile(re.escape(root) + r'/(src|tests|bench|fuzz)/')
for b in builds:
    path = os.path.join(b, 'compile_commands.json')
    if not os.path.exists(path):
        continue
    for entry in json.load(open(path)):
        f = os.path.realpath(os.path.join(entry['directory'], entry['file']))
        if not own.match(f) or f in seen:
            continue
        seen.add(f)
        cmd = entry.get('command') or ' '.join(entry['arguments'])
        cmd = cmd.replace('-std=c++23', '-std=c++2b').replace('-std=gnu++23', '-std=c++2b')
        cmd = re.sub(r'\s-f(no-)?sanitize[^\s]*', '', cmd)
        merged.append({'directory': entry['directory'], 'file': f, 'command': cmd})
if not merged:
    sys.exit('check_names: no compile_commands.json with project sources in ' + ' '.join(builds))
json.dump(merged, open(out, 'w'))
print(f'check_names: {len(merged)} translation units', file=sys.stderr)
EOF

jobs=$(nproc)
if [[ "${FIX:-0}" == "1" ]]; then
  run-clang-tidy -p "$work" -j "$jobs" -quiet -fix -export-fixes="$work/fixes.yaml" \
    "$root/(src|tests|bench|fuzz)/" >"$work/log" 2>&1 || true
  # What could not be renamed (a file clang could not parse) is left for a second look.
  grep -E 'error:|terminated by signal' "$work/log" | grep -v 'readability-identifier-naming' \
    | sort -u | head -50 >&2 || true
  echo "check_names: renamed in place; build, then run the check again" >&2
  exit 0
fi

if ! run-clang-tidy -p "$work" -j "$jobs" -quiet "$root/(src|tests|bench|fuzz)/" >"$work/log" 2>&1; then
  grep -E '(warning|error):' "$work/log" | sort -u | head -50 >&2
  echo "check_names: identifiers break the naming rules of .clang-tidy (fix: FIX=1 $0 $*)" >&2
  exit 1
fi
echo "check_names: every identifier follows .clang-tidy's naming rules" >&2
