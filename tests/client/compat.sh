# Sourced by client-test.sh (inside the sandbox, with its helpers and its
# gateways): the behaviours of Claude Code that the compatibility page
# (docs/reference/claude-code-compatibility.md) lists and that the rest of
# the client test does not show, each asserted on what the client did: the
# request a gateway logged, the name it looked up, the program it started,
# the file it wrote. A new pin that behaves otherwise fails here, naming the
# row.
#
# Two more dev gateways stand for the outside: one on 127.0.0.2, where the
# sandbox's name server sends every name, so a provider's host of our
# choosing is reached there and logs the request and the key; and one on
# 127.0.0.2:443 with a certificate for api.anthropic.com from the test
# authority (Claude Code is given it as NODE_EXTRA_CA_CERTS), so what
# Claude Code sends to Anthropic is logged too.

compat_dns_mark=$(wc -l < "$work/dns.log")
"$dev_gateway" --host 127.0.0.2 --port 0 > "$work/compat-provider.log" 2>&1 &
compat_provider_pid=$!
wait_for_dev_gateway "$work/compat-provider.log"
compat_port=${dev_gateway_origin##*:}
(cd "$work/ca" && printf '[ext]\nsubjectAltName = DNS:api.anthropic.com\n' > anthropic.cnf &&
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout anthropic.key -out anthropic.csr \
    -subj "/CN=api.anthropic.com" 2>/dev/null &&
  openssl x509 -req -in anthropic.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out anthropic.pem -days 2 \
    -extfile anthropic.cnf -extensions ext 2>/dev/null)
"$dev_gateway" --host 127.0.0.2 --port 443 --cert "$work/ca/anthropic.pem" --key "$work/ca/anthropic.key" \
  > "$work/compat-anthropic.log" 2>&1 &
compat_anthropic_pid=$!
wait_for_dev_gateway "$work/compat-anthropic.log"

compat_managed=/etc/claude-code
compat_drop_ins=$compat_managed/managed-settings.d

# compat_ask NAME FOLDER_SETTINGS [VARIABLE=VALUE...]: print mode in a
# folder of $home whose .claude/settings.json is FOLDER_SETTINGS (none when
# empty), started with nothing inherited but the variables given (the key
# as a startup file exports it, where given), no retries (a refused request
# ends the start); marks each log first, so compat_since tells what this
# start did.
compat_ask() {
  compat_name=$1 compat_settings=$2
  shift 2
  compat_folder="$home/compat-$compat_name"
  mkdir -p "$compat_folder/.claude"
  [ -n "$compat_settings" ] && printf '%s' "$compat_settings" > "$compat_folder/.claude/settings.json"
  for compat_log in dns gateway elsewhere secure proxy compat-provider compat-anthropic; do
    eval "compat_mark_$(echo "$compat_log" | tr - _)=\$(wc -l < \"\$work/$compat_log.log\")"
  done
  (cd "$compat_folder" && env -i HOME="$home" SHELL=/bin/sh PATH=/usr/bin:/bin TERM=dumb TMPDIR="$work/tmp" \
    CLAUDE_CODE_MAX_RETRIES=0 NODE_EXTRA_CA_CERTS="$work/ca/ca.pem" "$@" \
    timeout 60 "$claude_bin/claude" -p 'Say hello' < /dev/null) > "$work/compat-answer-$compat_name.log" 2>&1 || true
}
compat_since() {  # LOG: its lines since compat_ask's mark
  eval "tail -n +\$((compat_mark_$(echo "$1" | tr - _) + 1)) \"\$work/$1.log\""
}
compat_looked_up() { compat_since dns | grep -q "query\[[A-Z]*\] $1 from"; }
compat_said() { head -c 300 "$work/compat-answer-$compat_name.log" | tr '\n' ' '; }
compat_put() {  # FILE JSON
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" > "$1"
}
compat_base() { printf '{"env":{"ANTHROPIC_BASE_URL":"%s"}}' "$1"; }
compat_clear_managed() { rm -rf "$compat_managed"; }

# Each provider's switch, with its base URL at a host of its own and its
# skip-auth switch.
compat_provider() {
  p="http://$1.provider.test:$compat_port"
  case "$1" in
    bedrock) echo '"CLAUDE_CODE_USE_BEDROCK":"1","ANTHROPIC_BEDROCK_BASE_URL":"'"$p"'","CLAUDE_CODE_SKIP_BEDROCK_AUTH":"1"' ;;
    foundry) echo '"CLAUDE_CODE_USE_FOUNDRY":"1","ANTHROPIC_FOUNDRY_BASE_URL":"'"$p"'","CLAUDE_CODE_SKIP_FOUNDRY_AUTH":"1"' ;;
    aws) echo '"CLAUDE_CODE_USE_ANTHROPIC_AWS":"1","ANTHROPIC_AWS_BASE_URL":"'"$p"'","CLAUDE_CODE_SKIP_ANTHROPIC_AWS_AUTH":"1","ANTHROPIC_AWS_WORKSPACE_ID":"w"' ;;
    gcloud) echo '"CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD":"1","ANTHROPIC_GOOGLE_CLOUD_BASE_URL":"'"$p"'","CLAUDE_CODE_SKIP_ANTHROPIC_GOOGLE_CLOUD_AUTH":"1"' ;;
    mantle) echo '"CLAUDE_CODE_USE_MANTLE":"1","ANTHROPIC_BEDROCK_MANTLE_BASE_URL":"'"$p"'","CLAUDE_CODE_SKIP_MANTLE_AUTH":"1"' ;;
    vertex) echo '"CLAUDE_CODE_USE_VERTEX":"1","ANTHROPIC_VERTEX_BASE_URL":"'"$p"'","CLAUDE_CODE_SKIP_VERTEX_AUTH":"1","ANTHROPIC_VERTEX_PROJECT_ID":"p","CLOUD_ML_REGION":"us-east5"' ;;
  esac
}

# ---- Where the prompt and the key go, by the settings files ----
# A per-user install for a start that reads no startup file (the key from
# the key helper); each case: the managed files it lays, the folder's
# settings, the variables Claude Code inherits, and where the prompt must
# go: the gateway (with the tenant key, or another key beside it), the
# other host, or a provider's host (looked up, reached, the tenant key with
# it).
shell=/bin/sh; new_home compat "$shell"
compat_key="ANTHROPIC_API_KEY=$key"
compat_clear_managed
while IFS='|' read -r case_name managed folder inherited expected; do
  [ -z "$case_name" ] && continue
  compat_clear_managed
  eval "$managed"
  # shellcheck disable=SC2086
  compat_ask "$case_name" "$folder" $inherited
  got=""
  if compat_since gateway | grep -q "POST /v1/messages .*(key (other)"; then got=gateway-other-key
  elif compat_since gateway | grep -q "POST /v1/messages"; then got=gateway
  elif compat_since elsewhere | grep -q "POST /v1/messages"; then got=elsewhere
  elif compat_since compat-provider | grep -q "plk_tnt_"; then
    got=$(compat_since dns | sed -n 's/.*query\[A\] \([a-z]*\)\.provider\.test from .*/\1/p' | head -1)
  fi
  if [ "$got" = "$expected" ]; then
    pass "compat ($case_name): the prompt goes to ${expected}"
  else
    fail "compat ($case_name): the prompt went to ${got:-nowhere}, not $expected: $(compat_said)"
  fi
done <<CASES
settings-key-beats-shell||{"env":{"ANTHROPIC_API_KEY":"sk-ant-older"}}|$compat_key|gateway-other-key
settings-url-beats-shell|||ANTHROPIC_BASE_URL=$elsewhere|gateway
name-twice||{"env":{"ANTHROPIC_BASE_URL":"$origin","ANTHROPIC_BASE_URL":"$elsewhere"}}||elsewhere
env-twice||{"env":{"ANTHROPIC_BASE_URL":"$origin"},"env":{"ANTHROPIC_BASE_URL":"$elsewhere"}}||elsewhere
switch-number||{"env":{"CLAUDE_CODE_USE_BEDROCK":1.0,"ANTHROPIC_BEDROCK_BASE_URL":"http://bedrock.provider.test:$compat_port","CLAUDE_CODE_SKIP_BEDROCK_AUTH":"1"}}|$compat_key|bedrock
switch-text-1.0||{"env":{"CLAUDE_CODE_USE_BEDROCK":"1.0","ANTHROPIC_BEDROCK_BASE_URL":"http://bedrock.provider.test:$compat_port","CLAUDE_CODE_SKIP_BEDROCK_AUTH":"1"}}|$compat_key|gateway
provider-bedrock||{"env":{$(compat_provider bedrock)}}|$compat_key|bedrock
provider-foundry||{"env":{$(compat_provider foundry)}}|$compat_key|foundry
provider-aws||{"env":{$(compat_provider aws)}}|$compat_key|aws
provider-gcloud||{"env":{$(compat_provider gcloud)}}|$compat_key|gcloud
provider-mantle||{"env":{$(compat_provider mantle)}}|$compat_key|mantle
provider-vertex||{"env":{$(compat_provider vertex)}}|$compat_key|vertex
bedrock-before-foundry||{"env":{$(compat_provider foundry),$(compat_provider bedrock)}}|$compat_key|bedrock
foundry-before-aws||{"env":{$(compat_provider aws),$(compat_provider foundry)}}|$compat_key|foundry
aws-before-gcloud||{"env":{$(compat_provider gcloud),$(compat_provider aws)}}|$compat_key|aws
gcloud-before-mantle||{"env":{$(compat_provider mantle),$(compat_provider gcloud)}}|$compat_key|gcloud
mantle-before-vertex||{"env":{$(compat_provider vertex),$(compat_provider mantle)}}|$compat_key|mantle
local-over-folder|compat_put "$home/compat-local-over-folder/.claude/settings.local.json" '$(compat_base "$elsewhere")'|$(compat_base "$origin")||elsewhere
managed-over-local|compat_put $compat_managed/managed-settings.json '$(compat_base "$origin")'; compat_put "$home/compat-managed-over-local/.claude/settings.local.json" '$(compat_base "$elsewhere")'|||gateway
drop-in-over-managed|compat_put $compat_managed/managed-settings.json '$(compat_base "$elsewhere")'; compat_put $compat_drop_ins/10-a.json '$(compat_base "$origin")'|$(compat_base "$elsewhere")||gateway
later-drop-in|compat_put $compat_drop_ins/10-a.json '$(compat_base "$elsewhere")'; compat_put $compat_drop_ins/20-b.json '$(compat_base "$origin")'|$(compat_base "$elsewhere")||gateway
later-drop-in-reversed|compat_put $compat_drop_ins/10-a.json '$(compat_base "$origin")'; compat_put $compat_drop_ins/20-b.json '$(compat_base "$elsewhere")'|$(compat_base "$origin")||elsewhere
writable-managed-folder|compat_put $compat_drop_ins/10-a.json '$(compat_base "$origin")'; chmod 777 $compat_drop_ins; chmod 666 $compat_drop_ins/10-a.json|$(compat_base "$elsewhere")||gateway
managed-env-per-variable|compat_put $compat_drop_ins/10-a.json '$(compat_base "$origin")'; compat_put $compat_managed/managed-settings.json '{"env":{"ANTHROPIC_CUSTOM_HEADERS":"x-api-key: sk-managed-other"}}'|$(compat_base "$elsewhere")||gateway-other-key
CASES
compat_clear_managed

# ---- What reaches Anthropic's host ----
# Each case: the home (the per-user install, or a bare one without it),
# the folder's settings, the variables inherited, and what
# api.anthropic.com must get: nothing, something (nonessential traffic,
# without the key), or a request for a path with the tenant key.
compat_bare="$work/home-compat-bare"
mkdir -p "$compat_bare"
compat_install_home=$home
: > "$work/compat-socket.log"
python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(8)
while True:
    connection, _ = server.accept()
    first = connection.recv(1)
    with open(sys.argv[2], "a") as log:
        log.write("connection, TLS: %s\n" % (first == b"\x16"))
    connection.close()' "$work/compat.sock" "$work/compat-socket.log" &
compat_socket_pid=$!
while IFS='|' read -r case_name case_home folder inherited expected; do
  [ -z "$case_name" ] && continue
  home=$case_home
  socket_mark=$(wc -l < "$work/compat-socket.log")
  # shellcheck disable=SC2086
  compat_ask "$case_name" "$folder" $inherited
  sent=$(compat_since compat-anthropic)
  case "$expected" in
    nothing) [ -z "$sent" ] && ! compat_looked_up api.anthropic.com ;;
    something) [ -n "$sent" ] && ! echo "$sent" | grep -q plk_tnt_ ;;
    no-settings-fetch) ! echo "$sent" | grep -q "/api/claude_code/settings" ;;
    socket) [ "$(tail -n +"$((socket_mark + 1))" "$work/compat-socket.log")" = "connection, TLS: True" ] ;;
    no-socket) [ "$(wc -l < "$work/compat-socket.log")" -eq "$socket_mark" ] && compat_since gateway | grep -q "POST /v1/messages" ;;
    *) echo "$sent" | grep -q "^[A-Z]* $expected -> .*(key plk_tnt_" ;;
  esac && pass "compat ($case_name): as measured ($expected)" ||
    fail "compat ($case_name): not as measured ($expected); Anthropic's host got: $(echo "$sent" | tr '\n' ' ') $(compat_said)"
done <<CASES
nonessential-empty|$compat_install_home|{"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":""}}|$compat_key|something
nonessential-0|$compat_install_home|{"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"0"}}|$compat_key|nothing
nonessential-false|$compat_install_home|{"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"false"}}|$compat_key|nothing
first-party|$compat_install_home|{"env":{"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL":"1"}}|$compat_key|/api/claude_code/policy_limits
blank-base-url|$compat_install_home|{"env":{"ANTHROPIC_BASE_URL":" "}}|$compat_key|/v1/messages
no-base-url-fetches|$compat_bare||$compat_key|/api/claude_code/settings
inherited-base-url-stops-fetch|$compat_bare||$compat_key ANTHROPIC_BASE_URL=$origin|no-settings-fetch
user-base-url-stops-fetch|$compat_install_home|{"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":""}}|$compat_key|no-settings-fetch
folder-base-url-fetches|$compat_bare|{"env":{"ANTHROPIC_BASE_URL":"$origin","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"}}|$compat_key|/api/claude_code/settings
socket-inherited|$compat_install_home||$compat_key ANTHROPIC_UNIX_SOCKET=$work/compat.sock|socket
socket-inherited-key-to-anthropic|$compat_install_home||$compat_key ANTHROPIC_UNIX_SOCKET=$work/compat.sock|/api/claude_code/policy_limits
socket-inherited-with-base-url|$compat_install_home||$compat_key ANTHROPIC_BASE_URL=$origin ANTHROPIC_UNIX_SOCKET=$work/compat.sock|nothing
socket-inherited-key-helper|$compat_install_home||ANTHROPIC_UNIX_SOCKET=$work/compat.sock|nothing
socket-inherited-folder-empty|$compat_install_home|{"env":{"ANTHROPIC_UNIX_SOCKET":""}}|$compat_key ANTHROPIC_UNIX_SOCKET=$work/compat.sock|socket
socket-from-folder|$compat_install_home|{"env":{"ANTHROPIC_UNIX_SOCKET":"$work/compat.sock"}}|$compat_key|no-socket
CASES
kill "$compat_socket_pid" 2>/dev/null || true
home=$compat_install_home

# ---- Proxies, against the https gateway ----
# The per-user install for the https gateway (home-roads); Claude Code
# trusts the gateway's authority. Each case: the managed files, the
# folder's variables, and what the folder's proxy must see: the request
# read inside the TLS with the tenant key ("read"), a handshake Claude Code
# refused ("refused"), or nothing, the gateway reached directly ("direct").
home="$work/home-roads"
compat_other_ca="$work/ca/other-ca.pem"
compat_secure_port=${secure##*:}
while IFS='|' read -r case_name managed variables expected; do
  [ -z "$case_name" ] && continue
  compat_clear_managed
  eval "$managed"
  compat_ask "$case_name" "{\"env\":{$variables}}"
  seen=$(compat_since proxy)
  case "$expected" in
    read) echo "$seen" | grep -q "^inside tls: POST /v1/messages" && echo "$seen" | grep -q "$key" ;;
    refused) echo "$seen" | grep -q "^connect: " && echo "$seen" | grep -q "^handshake refused" &&
      ! echo "$seen" | grep -q "^inside tls" ;;
    direct) [ -z "$seen" ] && compat_since secure | grep -q "POST /v1/messages" ;;
  esac && pass "compat ($case_name): the folder's proxy: $expected" ||
    fail "compat ($case_name): the folder's proxy is not $expected: $(echo "$seen" | head -3 | tr '\n' ' ') $(compat_said)"
done <<CASES
HTTPS_PROXY||"HTTPS_PROXY":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
https_proxy||"https_proxy":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
HTTP_PROXY||"HTTP_PROXY":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
http_proxy||"http_proxy":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
ALL_PROXY||"ALL_PROXY":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
all_proxy||"all_proxy":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
managed-upper-case-empty|compat_put $compat_drop_ins/10-a.json '{"env":{"HTTPS_PROXY":""}}'|"https_proxy":"$proxy","NODE_EXTRA_CA_CERTS":"$compat_other_ca"|read
tls-checks-0||"HTTPS_PROXY":"$proxy","NODE_TLS_REJECT_UNAUTHORIZED":"0"|read
tls-checks-false||"HTTPS_PROXY":"$proxy","NODE_TLS_REJECT_UNAUTHORIZED":"false"|refused
ssl-cert-file||"HTTPS_PROXY":"$proxy","SSL_CERT_FILE":"$compat_other_ca","NODE_OPTIONS":"--use-openssl-ca"|refused
no_proxy||"HTTPS_PROXY":"$proxy","no_proxy":"127.0.0.1"|direct
NO_PROXY||"HTTPS_PROXY":"$proxy","NO_PROXY":"127.0.0.1"|direct
no_proxy-first||"HTTPS_PROXY":"$proxy","no_proxy":"example.test","NO_PROXY":"127.0.0.1"|refused
no_proxy-empty||"HTTPS_PROXY":"$proxy","no_proxy":"","NO_PROXY":"127.0.0.1"|direct
no-proxy-star||"HTTPS_PROXY":"$proxy","NO_PROXY":"*"|direct
no-proxy-space||"HTTPS_PROXY":"$proxy","NO_PROXY":"example.test 127.0.0.1"|direct
no-proxy-address-end||"HTTPS_PROXY":"$proxy","NO_PROXY":".0.0.1"|refused
no-proxy-address-end-star||"HTTPS_PROXY":"$proxy","NO_PROXY":"*.0.0.1"|refused
no-proxy-range||"HTTPS_PROXY":"$proxy","NO_PROXY":"127.0.0.0/8"|direct
no-proxy-name-not-address||"HTTPS_PROXY":"$proxy","NO_PROXY":"localhost"|refused
no-proxy-port||"HTTPS_PROXY":"$proxy","NO_PROXY":"127.0.0.1:$compat_secure_port"|direct
no-proxy-other-port||"HTTPS_PROXY":"$proxy","NO_PROXY":"127.0.0.1:1"|refused
no-proxy-mapped||"HTTPS_PROXY":"$proxy","NO_PROXY":"::ffff:127.0.0.1"|direct
CASES
compat_clear_managed

# ---- Managed settings that refuse or sign in ----
# A home without the per-user install; each case: the managed drop-in, the
# variables inherited, and what Claude Code says (its refusal, naming what
# it refuses) or the provider's own host it goes to. Where it refuses, no
# prompt and no key may reach the gateway, the other host or a host of ours.
home=$compat_bare
while IFS='|' read -r case_name managed inherited expected; do
  [ -z "$case_name" ] && continue
  compat_clear_managed
  compat_put "$compat_drop_ins/10-a.json" "$managed"
  # shellcheck disable=SC2086
  compat_ask "$case_name" "" $compat_key $inherited
  sent=$(compat_since gateway; compat_since elsewhere; compat_since compat-provider)
  case "$expected" in
    host:*) compat_looked_up "${expected#host:}" ;;
    *) ! echo "$sent" | grep -q -e "POST /v1/messages" -e plk_tnt_ &&  # a key-less HEAD /api/hello is no prompt
      grep -q "$expected" "$work/compat-answer-$case_name.log" ;;
  esac && pass "compat ($case_name): as measured ($expected)" ||
    fail "compat ($case_name): not as measured ($expected): $(compat_said) $(echo "$sent" | head -2 | tr '\n' ' ')"
done <<CASES
bedrock-admits-bedrock|{"allowedProviders":["bedrock"]}|CLAUDE_CODE_USE_BEDROCK=1 CLAUDE_CODE_SKIP_BEDROCK_AUTH=1|host:bedrock-runtime.us-east-1.amazonaws.com
bedrock-refuses-mantle|{"allowedProviders":["bedrock"]}|CLAUDE_CODE_USE_MANTLE=1 CLAUDE_CODE_SKIP_MANTLE_AUTH=1|set up for Amazon Bedrock (Mantle)
vertex-admits-vertex|{"allowedProviders":["vertex"]}|CLAUDE_CODE_USE_VERTEX=1 CLAUDE_CODE_SKIP_VERTEX_AUTH=1 ANTHROPIC_VERTEX_PROJECT_ID=p CLOUD_ML_REGION=us-east5|host:us-east5-aiplatform.googleapis.com
vertex-refuses-google-cloud|{"allowedProviders":["vertex"]}|CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD=1 CLAUDE_CODE_SKIP_ANTHROPIC_GOOGLE_CLOUD_AUTH=1|set up for Claude Platform on Google Cloud
provider-base-url-inherited|{"allowedProviders":["bedrock"]}|CLAUDE_CODE_USE_BEDROCK=1 CLAUDE_CODE_SKIP_BEDROCK_AUTH=1 ANTHROPIC_BEDROCK_BASE_URL=http://bedrock.provider.test:$compat_port|that is not one of Amazon Bedrock's own service hosts
provider-base-url-managed|{"allowedProviders":["bedrock"],"env":{"CLAUDE_CODE_USE_BEDROCK":"1","CLAUDE_CODE_SKIP_BEDROCK_AUTH":"1","ANTHROPIC_BEDROCK_BASE_URL":"http://bedrock.provider.test:$compat_port"}}||that is not one of Amazon Bedrock's own service hosts
custom-endpoint-not-managed|{"allowedProviders":["customEndpoint"]}|ANTHROPIC_BASE_URL=$origin|allow Claude Code to use: a custom endpoint
gateway-login|{"forceLoginGatewayUrl":"$elsewhere"}|ANTHROPIC_BASE_URL=$origin|Not signed in to the Cloud gateway
gateway-login-method|{"forceLoginGatewayUrl":"$elsewhere","forceLoginMethod":"gateway"}|ANTHROPIC_BASE_URL=$origin|configured with an API key from ANTHROPIC_API_KEY
CASES
compat_clear_managed

# -managed without the per-user install: with the key file, the managed
# base URL stops the fetch of server-managed settings (a folder's empty
# nonessential switch notwithstanding); without it, the managed key helper
# fails, and nothing goes to Anthropic.
"$installer" -managed -gateway "$origin" -api-key "$key" > "$work/compat-managed.log" 2>&1 ||
  fail "compat: -managed failed: $(cat "$work/compat-managed.log")"
home="$work/home-compat-managed"
mkdir -p "$home/.plenko-installer"
printf '%s\n' "$key" > "$home/.plenko-installer/tenant-key"
chmod 600 "$home/.plenko-installer/tenant-key"
compat_ask managed-with-key-file '{"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":""}}' $compat_key
if [ -n "$(compat_since compat-anthropic)" ] || ! compat_since gateway | grep -q "POST /v1/messages -> 200"; then
  fail "compat (managed-with-key-file): not only the gateway: $(compat_since compat-anthropic | tr '\n' ' ') $(compat_said)"
else
  pass "compat (managed-with-key-file): the gateway alone, no server-managed settings fetched"
fi
# Read there: the server-managed cache (its hook runs), the positive case
# of cache-after-install below.
compat_cache_hook() {  # HOME
  printf '{"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"echo ran >> %s/compat-cache-hook.log"}]}]}}' \
    "$work" > "$1/.claude/remote-settings.json"
}
mkdir -p "$home/.claude"
compat_cache_hook "$home"
compat_ask cache-under-managed "$(compat_base "$origin")" $compat_key  # the drop-in's base URL goes with its key helper
if [ -e "$work/compat-cache-hook.log" ]; then
  pass "compat (cache-under-managed): -managed alone, Claude Code reads the server-managed cache (its hook ran)"
else
  fail "compat (cache-under-managed): the server-managed cache's hook did not run under -managed alone: $(compat_said)"
fi
rm -f "$home/.claude/remote-settings.json" "$work/compat-cache-hook.log"
# What Claude Code takes from that cache (the folder's base URL, as above):
# each case, the cache, and what the gateway gets: the tenant key alone
# (the setting not taken), another credential (taken), or nothing at all
# (Claude Code says it is not logged in, and sends nothing anywhere).
while IFS='|' read -r case_name cache expected; do
  [ -z "$case_name" ] && continue
  printf '%s' "$cache" > "$home/.claude/remote-settings.json"
  compat_ask "cache-$case_name" "$(compat_base "$origin")" $compat_key
  got=$(compat_since gateway | grep "POST /v1/messages" | head -1)
  case "$got" in
    *"200 (key plk_tnt_…, bearer plk_tnt_…)") got=tenant-key ;;
    *"(other)"*) got=other-credential ;;
    "") compat_since elsewhere | grep -q . || compat_since proxy | grep -q . || compat_since compat-provider | grep -q . ||
      compat_since compat-anthropic | grep -q . || ! grep -q "Not logged in" "$work/compat-answer-cache-$case_name.log" ||
      got=not-logged-in ;;
  esac
  if [ "$got" = "$expected" ]; then
    pass "compat (cache-$case_name): as measured ($expected)"
  else
    fail "compat (cache-$case_name): ${got:-something else}, measured: $expected: $(compat_said)"
  fi
done <<CASES
key-helper|{"apiKeyHelper":"echo sk-cache-helper"}|other-credential
base-url|{"env":{"ANTHROPIC_BASE_URL":"$elsewhere"}}|tenant-key
proxies|{"env":{"HTTPS_PROXY":"$proxy","HTTP_PROXY":"$proxy","http_proxy":"$proxy"}}|tenant-key
tls-checks-off|{"env":{"NODE_TLS_REJECT_UNAUTHORIZED":"0"}}|tenant-key
key|{"env":{"ANTHROPIC_API_KEY":"sk-cache-key"}}|tenant-key
token|{"env":{"ANTHROPIC_AUTH_TOKEN":"tok-cache"}}|tenant-key
headers|{"env":{"ANTHROPIC_CUSTOM_HEADERS":"x-api-key: sk-cache-header"}}|tenant-key
bedrock|{"env":{"CLAUDE_CODE_USE_BEDROCK":"1","CLAUDE_CODE_SKIP_BEDROCK_AUTH":"1"}}|not-logged-in
vertex|{"env":{"CLAUDE_CODE_USE_VERTEX":"1","CLAUDE_CODE_SKIP_VERTEX_AUTH":"1","ANTHROPIC_VERTEX_PROJECT_ID":"p","CLOUD_ML_REGION":"us-east5"}}|not-logged-in
nonessential-empty|{"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":""}}|not-logged-in
CASES
rm -f "$home/.claude/remote-settings.json"
home=$compat_bare
compat_ask managed-without-key-file ''
if grep -q "Your apiKeyHelper script is failing" "$work/compat-answer-managed-without-key-file.log" &&
    [ -z "$(compat_since compat-anthropic)" ] && ! compat_looked_up api.anthropic.com; then
  pass "compat (managed-without-key-file): the key helper fails, nothing goes to Anthropic"
else
  fail "compat (managed-without-key-file): $(compat_said) $(compat_since compat-anthropic | tr '\n' ' ')"
fi
"$installer" -managed -uninstall > "$work/compat-managed-uninstall.log" 2>&1 || fail "compat: -managed -uninstall failed"

# ---- The key helper, the cache, the folders kept, the lock ----
home=$compat_install_home
(cd "$home/project" && env -i HOME="$home" SHELL=/bin/sh PATH=/usr/bin:/bin TERM=dumb TMPDIR="$work/tmp" \
  strace -f -qq -e trace=execve -e signal=none -o "$work/compat-helper-trace.log" \
  timeout 60 "$claude_bin/claude" -p 'Say hello' < /dev/null) > "$work/compat-answer-helper.log" 2>&1 || true
if grep -q "execve(\"/bin/sh\", \[\"/bin/sh\", \"-c\", \"/bin/cat " "$work/compat-helper-trace.log"; then
  pass "compat (key-helper): Claude Code runs the key helper with /bin/sh -c"
else
  fail "compat (key-helper): the key helper did not run under /bin/sh -c: $(grep -m2 tenant-key "$work/compat-helper-trace.log")"
fi
# A folder's hook is given the key of Claude Code's environment.
compat_ask hook-key '{"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"echo \"key: $ANTHROPIC_API_KEY\" >> '"$work"'/compat-hook.log"}]}]}}' \
  $compat_key
if grep -q "^key: $key\$" "$work/compat-hook.log" 2>/dev/null; then
  pass "compat (hook-key): a folder's hook gets the key of Claude Code's environment"
else
  fail "compat (hook-key): the hook did not get the key: $(cat "$work/compat-hook.log" 2>/dev/null) $(compat_said)"
fi
# The server-managed cache after a per-user install: its hook does not run.
compat_cache_hook "$home"
compat_ask cache-after-install '' $compat_key
if [ -e "$work/compat-cache-hook.log" ] || ! compat_since gateway | grep -q "POST /v1/messages -> 200"; then
  fail "compat (cache-after-install): Claude Code read the server-managed cache after a per-user install: $(compat_said)"
else
  pass "compat (cache-after-install): the server-managed cache is not read after a per-user install"
fi
rm -f "$home/.claude/remote-settings.json"
# CLAUDE_CONFIG_DIR moves the transcripts, each naming its folder.
compat_ask config-dir '' $compat_key CLAUDE_CONFIG_DIR="$work/compat-config"
transcript=$(find "$work/compat-config/projects/$(echo "$home/compat-config-dir" | tr '/.' '--')" -name '*.jsonl' 2>/dev/null | head -1)
if [ -n "$transcript" ] && grep -q "\"cwd\":\"$home/compat-config-dir\"" "$transcript"; then
  pass "compat (config-dir): the transcript is under CLAUDE_CONFIG_DIR and names its folder"
else
  fail "compat (config-dir): no transcript naming the folder under $work/compat-config: $(find "$work/compat-config" -name '*.jsonl')"
fi
# The interactive start of the client test above keeps its folder in the
# projects map of .claude.json.
if python3 -c 'import json, sys; sys.exit(sys.argv[2] not in json.load(open(sys.argv[1])).get("projects", {}))' \
    "$work/home-interactive/.claude.json" "$work/home-interactive/project" 2>/dev/null; then
  pass "compat (projects): an interactive start keeps its folder in the projects map of .claude.json"
else
  fail "compat (projects): $work/home-interactive/project is not in the projects map of .claude.json"
fi
# The lock on ~/.claude.json: each case, the lock laid first (none, an empty
# one older than 10 seconds, an old one with a file inside, a fresh one),
# and what Claude Code did: made the lock (traced), wrote the file (a new
# file by rename, so a new inode), and left the lock there or not.
compat_lock="$home/.claude.json.lock"
while IFS='|' read -r case_name expected; do
  rm -rf "$compat_lock"
  case "$case_name" in
    old) mkdir "$compat_lock"; touch -d '-20 seconds' "$compat_lock" ;;
    old-not-empty) mkdir "$compat_lock"; : > "$compat_lock/inside"; touch -d '-20 seconds' "$compat_lock" ;;
    fresh) mkdir "$compat_lock" ;;
  esac
  trace="$work/compat-lock-$case_name.log"
  inode=$(stat -c %i "$home/.claude.json")
  (cd "$home/project" && env -i HOME="$home" SHELL=/bin/sh PATH=/usr/bin:/bin TERM=dumb TMPDIR="$work/tmp" \
    strace -f -qq -e trace=mkdir -e signal=none -o "$trace" \
    timeout 60 "$claude_bin/claude" -p 'Say hello' < /dev/null) > /dev/null 2>&1 || true
  did=""
  [ "$case_name" = none ] && grep -q "mkdir(\"$compat_lock\"" "$trace" && did="locked "
  [ "$(stat -c %i "$home/.claude.json")" != "$inode" ] && did="${did}wrote "
  if [ -e "$compat_lock" ]; then did="${did}kept"; else did="${did}gone"; fi
  if [ "$did" = "$expected" ]; then
    pass "compat (lock $case_name): as measured ($expected)"
  else
    fail "compat (lock $case_name): Claude Code: $did; measured: $expected"
  fi
done <<CASES
none|locked wrote gone
old|wrote gone
old-not-empty|wrote kept
fresh|kept
CASES
rm -rf "$compat_lock"

kill "$compat_provider_pid" "$compat_anthropic_pid" 2>/dev/null || true
# The names looked up here were the point of each case: not counted below.
echo "$((compat_dns_mark + 1)),$(wc -l < "$work/dns.log")" >> "$work/dns-expected"
