# The compiler launcher of scripts/test and scripts/sanitize, sourced with `root` set to the
# project folder: ccache when present (VELNOR_COMPILER_LAUNCHER overrides it). Its objects do
# not depend on the folder the project sits in, so a clone in another folder (CI's next run)
# reuses them: ccache rewrites the paths under `root` to relative ones before hashing and
# compiling, and the prefix map writes the build folder (hashed with -g, since the debug
# information names it) and every source path relative to `root`.
compiler_launcher="${VELNOR_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
export CCACHE_BASEDIR="$root"
path_flags="-ffile-prefix-map=$root/="
