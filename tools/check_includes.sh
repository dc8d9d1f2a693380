#!/usr/bin/env bash
# Include rules of the tree: each folder includes only its own headers and the layers below
# it, and nothing in the program includes the tests. Prints each offending line; exit 1.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder -> the folders (beside itself) its headers and sources may include
declare -A ALLOWED=(
  [numbra/support]=""
  [numbra/imaging]="support"
  [numbra/config]="support"
  [numbra/score]="support config"
  [numbra/engrave]="support imaging config score"
  [numbra/audio]="support config"
  [numbra/audio/io]="support config audio"
  [numbra/audio/sound]="support config audio audio/io"
  [numbra/audio/analysis]="support config audio audio/io"
  [numbra/audio/transcription]="support config audio audio/io audio/analysis"
  [numbra/audio/front]="support config score audio audio/io audio/analysis audio/transcription"
  [numbra/cli]="support imaging config score engrave audio audio/io audio/analysis audio/transcription audio/front"
  [numbra/app]="support imaging config score engrave audio audio/io audio/sound audio/analysis audio/transcription audio/front"
  [numbra/shell]="support imaging config score engrave audio audio/io audio/sound audio/analysis audio/transcription audio/front app"
  [numbra/ui_qt]="support imaging config score engrave audio audio/io audio/sound audio/analysis audio/transcription audio/front app shell ui_qt"
  [numbra/gui]="support imaging config score engrave audio audio/io audio/sound audio/analysis audio/transcription audio/front app shell gui"
)

status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  # the deepest known folder that holds the file
  owner=$dir
  while [[ -z ${ALLOWED[$owner]+x} && $owner == */* ]]; do owner=${owner%/*}; done
  if [[ -z ${ALLOWED[$owner]+x} ]]; then
    echo "$file: folder not in the include rules" >&2; status=1; continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    inc=${hit#*:}
    inc=${inc#*\"}; inc=${inc%\"*}
    ok=0
    case "$inc" in
      tests/*) ;;
      numbra/*)
        target=$(dirname "$inc")
        while [[ -z ${ALLOWED[$target]+x} && $target == */* ]]; do target=${target%/*}; done
        [[ "$target" == "$owner" ]] && ok=1
        target=${target#numbra/}
        for a in ${ALLOWED[$owner]}; do [[ "$target" == "$a" ]] && ok=1; done
        ;;
      *) ok=1 ;;  # system and library headers
    esac
    if ((!ok)); then echo "$file:$line: $owner may not include \"$inc\"" >&2; status=1; fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find numbra -name '*.h' -o -name '*.cpp' | sort)
exit $status
