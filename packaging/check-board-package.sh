#!/usr/bin/env bash
# Checks a board package index that board_package.py fill made: the index,
# platform.txt and boards.txt agree, every archive of ours verifies
# (board_package.py check, whose options follow the index), then the index
# against the IDE's package index schemas at their strict level with
# check-package-index.py (MURLEN_INDEX_VALIDATOR; by default
# ../shared/tools/check-package-index.py beside the clone; it needs
# python3-jsonschema). Ends, whether check passed or not, with one line that
# says whether the schema check ran, and how it went or why not:
#   schema: INDEX valid at the strict level
#   schema: INDEX NOT valid at the strict level (above)
#   schema: NOT CHECKED: REASON
#
#   packaging/check-board-package.sh INDEX [board_package.py check options]
set -uo pipefail
source_dir=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 INDEX [board_package.py check options]" >&2
  exit 2
fi
index=$1
shift
# /usr/bin/python3: Debian's, which has python3-jsonschema. The schema check runs
# whatever check found, so that its line is always the last.
status=0
/usr/bin/python3 "$source_dir/packaging/board_package.py" check "$@" "$index" || status=1
validator=${MURLEN_INDEX_VALIDATOR:-$source_dir/../shared/tools/check-package-index.py}
if [ ! -f "$validator" ]; then
  echo "schema: NOT CHECKED: no $validator (the schema checker is tools/check-package-index.py of the" \
    "project's shared folder, with its schemas/ beside it: put that folder beside the clone as ../shared," \
    "or set MURLEN_INDEX_VALIDATOR to the checker)"
elif ! /usr/bin/python3 -c 'import jsonschema' 2>/dev/null; then
  echo "schema: NOT CHECKED: python3-jsonschema is not installed (apt-get install python3-jsonschema)"
elif /usr/bin/python3 "$validator" --strict "$index" | sed 's/^/  /'; then
  echo "schema: $index valid at the strict level"
else
  echo "schema: $index NOT valid at the strict level (above)"
  status=1
fi
exit $status
