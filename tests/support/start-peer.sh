#!/bin/sh
# Starts a real peer from Debian in the background, in DIR, on free
# loopback ports, and prints what callers need; stop it with
#   kill "$(cat DIR/<peer>.pid)"
#
#   start-peer.sh nginx DIR CERT KEY PREFIX [ADDRESS...]
#       a gateway stand-in over TLS 1.3: port 1 speaks HTTP/2, port 2
#       HTTP/1.1; POST /v1/messages answers 400 {"code":"BAD_REQUEST"} for
#       keys beginning with PREFIX and 401 otherwise. Prints "PORT1 PORT2".
#       The access log (DIR/access.log) has "protocol status tls" per request.
#   start-peer.sh tinyproxy DIR
#       an HTTP proxy with CONNECT; prints its port. Log: DIR/tinyproxy.log.
set -eu
peer=$1
dir=$2
mkdir -p "$dir"

random_port() { echo $(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000 )); }

start_nginx() {
  cert=$1 key=$2 prefix=$3
  shift 3
  addresses=${*:-127.0.0.1}
  mkdir -p "$dir/nginx-temp"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    h2=$(random_port)
    h1=$(random_port)
    listen_h2="" listen_h1=""
    for address in $addresses; do
      listen_h2="$listen_h2 listen $address:$h2 ssl http2;"
      listen_h1="$listen_h1 listen $address:$h1 ssl;"
    done
    cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 64; }
http {
  log_format gateway '\$server_protocol \$status \$ssl_protocol';
  access_log $dir/access.log gateway;
  client_body_temp_path $dir/nginx-temp/body;
  proxy_temp_path $dir/nginx-temp/proxy;
  fastcgi_temp_path $dir/nginx-temp/fastcgi;
  uwsgi_temp_path $dir/nginx-temp/uwsgi;
  scgi_temp_path $dir/nginx-temp/scgi;
  ssl_certificate $cert;
  ssl_certificate_key $key;
  ssl_protocols TLSv1.3;
  default_type application/json;
  server {
    $listen_h2
    location = /v1/messages {
      if (\$http_x_api_key ~ "^\\Q$prefix\\E") { return 400 '{"code":"BAD_REQUEST"}'; }
      return 401 '{"code":"UNAUTHORIZED"}';
    }
  }
  server {
    $listen_h1
    location = /v1/messages {
      if (\$http_x_api_key ~ "^\\Q$prefix\\E") { return 400 '{"code":"BAD_REQUEST"}'; }
      return 401 '{"code":"UNAUTHORIZED"}';
    }
  }
}
CONF
    if nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/nginx-start.log"; then
      echo "$h2 $h1"
      return 0
    fi
  done
  cat "$dir/nginx-start.log" >&2
  exit 1
}

start_tinyproxy() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$(random_port)
    cat > "$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 30
LogFile "$dir/tinyproxy.log"
LogLevel Info
PidFile "$dir/tinyproxy.pid"
MaxClients 16
Allow 127.0.0.1
CONF
    rm -f "$dir/tinyproxy.pid"
    tinyproxy -c "$dir/tinyproxy.conf" 2>"$dir/tinyproxy-start.log" || continue
    # tinyproxy forks before it binds: wait until it listens.
    for _ in $(seq 1 50); do
      if [ -s "$dir/tinyproxy.pid" ] && grep -q "Accepting connections" "$dir/tinyproxy.log" 2>/dev/null; then
        echo "$port"
        return 0
      fi
      sleep 0.1
    done
    [ -s "$dir/tinyproxy.pid" ] && kill "$(cat "$dir/tinyproxy.pid")" 2>/dev/null || true
  done
  cat "$dir/tinyproxy-start.log" "$dir/tinyproxy.log" >&2 2>/dev/null || true
  exit 1
}

case "$peer" in
  nginx) shift 2; start_nginx "$@" ;;
  tinyproxy) start_tinyproxy ;;
  *) echo "start-peer.sh: unknown peer $peer" >&2; exit 2 ;;
esac
