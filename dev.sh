#!/usr/bin/env bash
# One entry point for a fresh machine: installs what is missing, builds, runs.
#   ./dev.sh demo [FILE...]  build, then list the unmet relations of FILEs with the
#                            dralvo command (default: apt's lists and dpkg's status)
#   ./dev.sh report [FILE...]
#                            build, then count stanzas and dependers of each FILE
#                            (default: dpkg's status)
#   ./dev.sh verify [ARGS]   build, then verify apt's lists against their signed Release
#                            files (gpgv, freshness, SHA256); ARGS go to
#                            dralvo verify, e.g. --corpus ~/.cache/dralvo/corpus
#   ./dev.sh load [LIST...]  build, then load LISTs (default: apt's lists) into a PostgreSQL
#                            server of its own, print the row counts and one query, stop it
#   ./dev.sh test            build, then run every test (C++, every Python interpreter)
#   ./dev.sh bench [ARGS]    build, then time dralvo against its peers (C++, every Python
#                            interpreter; the charts in docs/charts/) and the unmet demo
#                            against apt-cache
#   ./dev.sh charts [ARGS]   build, then only Debian's Python 3 against its peers, and
#                            the charts in docs/charts/
#   ./dev.sh fuzz [SECS]     build, then run every fuzzer at once for SECS each (default 600)
#   ./dev.sh corpus [ARGS]   fetch the real-data corpus the cross-checks read, with apt, into
#                            $DRALVO_CORPUS (default ~/.cache/dralvo/corpus); ARGS go to
#                            tests/corpus/fetch_corpus.py (--help)
#   ./dev.sh crosscheck      build, then hold dralvo check to dose-distcheck over the corpus
#                            (bookworm amd64, with i386, this machine's lists): dose's reports
#                            made once where none is cached (about 15 minutes with i386)
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${DRALVO_BUILD_DIR:-build}
PACKAGES="cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
          zlib1g-dev liblzma-dev libzstd-dev liblz4-dev libbz2-dev libisal-dev tabix
          python3 python3-dev python3-apt python3-debian python3-venv python3-setuptools python3-pip
          python3-wheel python3-wheel-whl python3-mypy
          python3-dbg python3-matplotlib apt-utils dpkg-dev lz4 gzip xz-utils zstd bzip2
          gpgv gpg debian-archive-keyring
          postgresql-15 postgresql-15-debversion python3-psycopg python3-tqdm
          libcadical-dev dose-distcheck libsolv-tools python3-yaml"

ensure_packages() {
    local missing=()
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "dev.sh: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # The tests and the loader start servers of their own: keep Debian's
    # package from making (and starting) a default cluster.
    if [ ! -e /etc/postgresql-common/createcluster.conf ]; then
        $sudo mkdir -p /etc/postgresql-common
        echo 'create_main_cluster = false' | $sudo tee /etc/postgresql-common/createcluster.conf >/dev/null
    fi
    $sudo apt-get update -qq
    # confold, for dpkg and ucf alike: keep that file as written (env: sudo
    # would drop variables set before it).
    $sudo env DEBIAN_FRONTEND=noninteractive UCF_FORCE_CONFFOLD=1 apt-get install -y -qq \
        --no-install-recommends -o Dpkg::Options::=--force-confdef \
        -o Dpkg::Options::=--force-confold "${missing[@]}"
}

build() {
    ensure_packages
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRALVO_DEVELOPER=ON >/dev/null
    cmake --build "$BUILD_DIR" -j "$(nproc)"
}

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"
}

case "${1:-}" in
demo)
    build >/dev/null
    PYTHONPATH="$BUILD_DIR/py3:$PWD" "$(cache_value Python3_EXECUTABLE)" -m dralvo_tools unmet "${@:2}"
    ;;
verify)
    build >/dev/null
    PYTHONPATH="$BUILD_DIR/py3:$PWD" "$(cache_value Python3_EXECUTABLE)" -m dralvo_tools verify "${@:2}"
    ;;
load)
    build >/dev/null
    PYTHONPATH="$BUILD_DIR/py3:$PWD" "$(cache_value Python3_EXECUTABLE)" -m dralvo_tools load --package zlib1g "${@:2}"
    ;;
report)
    build >/dev/null
    PYTHONPATH="$BUILD_DIR/py2" "$(cache_value PYTHON27_EXECUTABLE)" examples/depends_report.py "${@:2}"
    ;;
test)
    build
    # A hung entry fails after 5 minutes, not CTest's 25 (none takes one).
    ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -j "$(nproc)"
    ;;
bench)
    # One copy of the index for all the runs; extra arguments go to every
    # Python run (e.g. --rounds 9).
    build >/dev/null
    py3=$(cache_value Python3_EXECUTABLE)
    py27=$(cache_value PYTHON27_EXECUTABLE)
    data=$(mktemp -d)
    trap 'rm -rf "$data"' EXIT
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/compare_peers.py --prepare "$data/Packages"
    "$BUILD_DIR/bench/reader_bench" "$data/Packages"
    echo
    # Copies in every format, at the tools' default levels, for the C++
    # decompression benchmark (compare_peers makes its own).
    gzip -c <"$data/Packages" >"$data/Packages.gz"
    xz -c <"$data/Packages" >"$data/Packages.xz"
    xz -T0 -c <"$data/Packages" >"$data/Packages-T0.xz"
    zstd -q -c <"$data/Packages" >"$data/Packages.zst"
    lz4 -q -c <"$data/Packages" >"$data/Packages.lz4"
    bzip2 -c <"$data/Packages" >"$data/Packages.bz2"
    "$BUILD_DIR/bench/decompress_bench" "$data"/Packages.gz "$data"/Packages.xz "$data"/Packages-T0.xz \
        "$data"/Packages.zst "$data"/Packages.lz4 "$data"/Packages.bz2
    rm -f "$data"/Packages?*
    echo
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/compare_peers.py --file "$data/Packages" --charts docs/charts "${@:2}"
    echo
    PYTHONPATH="$BUILD_DIR/py2" "$py27" bench/compare_peers.py --file "$data/Packages" "${@:2}"
    # Every pyenv Python the build found: dralvo against the floor there.
    for dir in "$BUILD_DIR"/pyenv-*; do
        [ -d "$dir" ] || continue
        py="$(pyenv root)/versions/${dir##*/pyenv-}/bin/python3"
        [ -x "$py" ] || continue
        echo
        PYTHONPATH="$dir" "$py" bench/compare_peers.py --file "$data/Packages" "${@:2}"
    done
    # Isolated subinterpreters reading in parallel, on each pyenv Python that
    # has them (3.12 and later).
    for dir in "$BUILD_DIR"/pyenv-3.1[2-9].*; do
        case "$dir" in *-asan) continue ;; esac
        py="$(pyenv root)/versions/${dir##*/pyenv-}/bin/python3"
        [ -x "$py" ] || continue
        echo
        PYTHONPATH="$dir" "$py" bench/subinterpreters.py --file "$data/Packages" "${@:2}"
    done
    echo
    # Stanzas of up to a GiB across a stream's chunks (about 3 GB of memory).
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/long_stanzas.py
    echo
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/unmet_vs_apt.py
    echo
    # 77: no Sources lists here (the corpus not fetched), said and passed over.
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/tables_vs_debian.py || [ $? -eq 77 ]
    echo
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/verify_vs_tools.py
    echo
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/signed_text_vs_gpgv.py
    echo
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/verify_beside_apt.py
    echo
    # dralvo check against dose-distcheck and installcheck over the corpus
    # (77: no corpus, said and passed over).
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/check_vs_peers.py "${@:2}" || [ $? -eq 77 ]
    # The PostgreSQL loader over the corpus (or apt's lists): the loader, the
    # psql floor and the python-debian reference (minutes a round).
    echo
    PYTHONPATH="$BUILD_DIR/py3" "$py3" bench/pg_load_bench.py "${@:2}"
    ;;
charts)
    # The charts of docs/performance.md, from one run over apt's main list
    # (matplotlib is Debian's, for Debian's Python).
    build >/dev/null
    PYTHONPATH="$BUILD_DIR/py3" "$(cache_value Python3_EXECUTABLE)" bench/compare_peers.py \
        --charts docs/charts "${@:2}"
    ;;
fuzz)
    build >/dev/null
    DRALVO_BUILD_DIR="$BUILD_DIR" fuzz/run-long.sh "${@:2}"
    ;;
corpus)
    ensure_packages
    python3 tests/corpus/fetch_corpus.py "${@:2}"
    ;;
crosscheck)
    build >/dev/null
    PYTHONPATH="$BUILD_DIR/py3" "$(cache_value Python3_EXECUTABLE)" bench/check_vs_peers.py --dose-reports --rounds 1
    ;;
*)
    sed -n '2,$ { /^#/!q; p }' "$0" >&2
    exit 2
    ;;
esac
