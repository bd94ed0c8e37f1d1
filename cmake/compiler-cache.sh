#!/usr/bin/env bash
# The compiler launcher of the builds (tools/build.sh) and of the example program's
# own project (tests/examples/crash_on_button.sh): ccache, with one cache for all of
# them, so that the library compiled by the target build is not compiled again when
# the example's project adds it with add_subdirectory. Without ccache it just runs
# the compiler.
#  - The working folder is left out of the key (hash_dir=false): the example compiles
#    the same sources with the same flags in another build folder. Only the
#    DW_AT_comp_dir of a reused object then names the folder it was first made in;
#    the sources are named by absolute paths, so the line tables are unaffected.
#  - -Werror is left out of the key: it changes no object, only whether a warning
#    stops the build, and the example's project never sets it (CORVANE_LIBRARY_ONLY).
#    An object reused from a build with -Werror was compiled without any warning.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CV_CCACHE_DIR:-$ROOT/build/ccache}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_IGNOREOPTIONS="-Werror"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-4G}"
  exec ccache "$@"
fi
exec "$@"
