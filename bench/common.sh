# Shared by the bench scripts: sourced after `set -euo pipefail`.
# Sets repo, BUILD_DIR and SOURCE_DIR and works from the repository.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
BUILD_DIR=${BUILD_DIR:-build/bench}
SOURCE_DIR=${SOURCE_DIR:-$repo}

# bench_require TOOL...: stops with a clear message when one is missing.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# bench_build TARGET...: configures the bench preset and builds the targets.
bench_build() {
  cmake --preset bench -S "$SOURCE_DIR" -B "$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" --target "$@" >/dev/null
}
