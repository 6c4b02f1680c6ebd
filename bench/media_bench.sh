#!/usr/bin/env bash
# The media server against nginx on the same files, side by side in one run, and the thumbnail
# cache hit. Installs nginx and wrk (Debian) when missing; builds the release benchmarks.
#   bench/media_bench.sh [seconds per wrk run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v nginx >/dev/null 2>&1 || need+=(nginx-light)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# MEDIA_BENCH_BUILD=asan measures the sanitizer build (slower; only for a quick look);
# MEDIA_BENCH_BINARY names another benchmark binary to run.
build=${MEDIA_BENCH_BUILD:-release}
if [ "$build" = release ]; then
    [ -x build/release/bench/pelmor_bench ] || CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} scripts/build
fi

work=$(mktemp -d)
trap 'kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
files=$work/files
mkdir -p "$files" "$work/nginx"
# nginx workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$work" "$files"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$files/clip.mp4"
head -c $((30 * 1024 * 1024)) /dev/urandom >"$files/picture.png"
chmod 644 "$files"/*

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The same worker count as the media server's run time has threads, files from the page cache.
workers=$(nproc); [ "$workers" -gt 8 ] && workers=8; [ "$workers" -lt 2 ] && workers=2
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$port;
        root $files;
    }
}
CONF
nginx -c "$work/nginx.conf" -p "$work/nginx"

MEDIA_BENCH_DIR=$files MEDIA_BENCH_NGINX_PORT=$port MEDIA_BENCH_SECONDS=${1:-5} \
    "${MEDIA_BENCH_BINARY:-build/$build/bench/pelmor_bench}" --benchmark_filter='Media|Thumbnail'
