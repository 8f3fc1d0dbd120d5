#!/bin/sh
# The installer's -verify against curl making the same POST, side by side,
# against nginx on loopback over TLS; then the installer alone against a
# gateway sending a 200 MB answer and against one that stalls; an install
# over a large Claude Code configuration and a reinstall over a large
# .zshrc. Writes the figures and the machine to bench/RESULTS.md.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/dev-gateway-wait.sh"
work="$root/build/bench"
installer="$root/build/bin/plenko-installer"
dev_gateway="$root/build/bin/plenko-dev-gateway"
runs=${BENCH_RUNS:-100}
rm -rf "$work"
mkdir -p "$work/home"
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  [ -s "$work/peers/nginx.pid" ] && kill "$(cat "$work/peers/nginx.pid")" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

prefix=$("$installer" -h 2>&1 | sed -n 's/.*tenant key (\(.*\)\* with messages scope).*/\1/p')
key="${prefix}bench-0123456789"
sh "$root/tests/make-test-ca.sh" "$work/ca" >/dev/null
ca="$work/ca/ca.pem"

echo "bench: starting nginx (TLS 1.3, HTTP/2) on loopback"
ports=$(sh "$root/tests/support/start-peer.sh" nginx "$work/peers" "$work/ca/server.pem" "$work/ca/server.key" "$prefix")
origin="https://localhost:${ports%% *}"

configure_home() {  # HOME directory, origin: as an install leaves it (the key file and its helper too)
  mkdir -p "$1/.claude"
  mkdir -m 700 -p "$1/.plenko-installer"
  (umask 077 && printf '%s' "$key" > "$1/.plenko-installer/tenant-key")
  printf '\n# plenko Claude Code gateway\nexport ANTHROPIC_BASE_URL=%s\nexport ANTHROPIC_API_KEY=%s\n' "$2" "$key" > "$1/.zshrc"
  printf '{\n  "env": {\n    "ANTHROPIC_BASE_URL": "%s",\n    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"\n  },\n  "apiKeyHelper": "/bin/cat %s"\n}' \
    "$2" "$1/.plenko-installer/tenant-key" > "$1/.claude/settings.json"
}
configure_home "$work/home" "$origin"

# Both commands run with the same environment: the sandbox home and the test
# CA as the only trusted root (the installer honours SSL_CERT_FILE as OpenSSL
# tools do; curl gets --cacert).
export HOME="$work/home" SHELL=/bin/zsh SSL_CERT_FILE="$ca"
unset ANTHROPIC_BASE_URL ANTHROPIC_API_KEY HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
verify_cmd="$installer -verify -silent"
curl_cmd="curl -sS -o /dev/null --cacert $ca -X POST -H Content-Type:application/json -H X-Api-Key:$key -H Anthropic-Version:2023-06-01 --data {} $origin/v1/messages"
$verify_cmd > "$work/verify.out" || { cat "$work/verify.out"; echo "bench: verify failed" >&2; exit 1; }

echo "bench: hyperfine, $runs runs each"
hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/hyperfine.json" \
  -n plenko-installer "$verify_cmd" -n curl "$curl_cmd" > "$work/hyperfine.txt"
cat "$work/hyperfine.txt"

peak_rss_kb() {  # command...; the largest of five runs' maximum resident set sizes
  best=0
  for _ in 1 2 3 4 5; do
    /usr/bin/time -v "$@" >/dev/null 2>"$work/time.txt" || true
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    [ "$rss" -gt "$best" ] && best=$rss
  done
  echo "$best"
}
wall_seconds() {  # command...; the elapsed wall time of one run
  /usr/bin/time -f %e "$@" >/dev/null 2>"$work/time.txt" || true
  tail -n 1 "$work/time.txt"
}

echo "bench: peak memory"
# shellcheck disable=SC2086
installer_rss=$(peak_rss_kb $verify_cmd)
# shellcheck disable=SC2086
curl_rss=$(peak_rss_kb $curl_cmd)

# Not run in a subshell, so that cleanup knows every gateway it started.
start_gateway() {  # name, flags...; sets started_origin
  name=$1
  shift
  "$dev_gateway" --port 0 "$@" > "$work/$name.log" 2>&1 &
  pids="$pids $!"
  wait_for_dev_gateway "$work/$name.log"
  started_origin=$dev_gateway_origin
}

echo "bench: a 200 MB answer, a 4 KB answer, a stalled gateway"
start_gateway big --behaviour big-body
big=$started_origin
start_gateway small --behaviour answer --status 400 --body "{\"code\":\"BAD_REQUEST\",\"pad\":\"$(head -c 4000 /dev/zero | tr '\0' x)\"}"
small=$started_origin
start_gateway stall --behaviour stall-body --delay-ms 60000
stall=$started_origin
configure_home "$work/home-big" "$big"
configure_home "$work/home-small" "$small"
configure_home "$work/home-stall" "$stall"
big_rss=$(HOME="$work/home-big" peak_rss_kb "$installer" -verify -silent)
small_rss=$(HOME="$work/home-small" peak_rss_kb "$installer" -verify -silent)
stall_wall=$(HOME="$work/home-stall" wall_seconds "$installer" -verify -silent)

echo "bench: an install over a large Claude Code global configuration (over 20 MiB)"
# Claude Code's ~/.claude.json holds every project's history; this one is
# written as Claude Code writes it (two-space indentation, no final newline).
mkdir -p "$work/home-claude" "$work/home-plain"
python3 - "$work/home-claude/.claude.json" <<'PY'
import json, sys
def project(i):
  return {"history": [f"prompt {i}-{j} \u00e9\U0001F600 \"quoted\"" for j in range(20)],
          "lastCost": 0.1234567, "allowedTools": []}
one = len(json.dumps({"/Users/someone/project0": project(0)}, indent=2, ensure_ascii=False).encode())
projects = {f"/Users/someone/project{i}": project(i) for i in range(20 * 1024 * 1024 // one + 1)}
json.dump({"numStartups": 42, "projects": projects}, open(sys.argv[1], "w"), indent=2, ensure_ascii=False)
PY
claude_size=$(wc -c < "$work/home-claude/.claude.json")
install_claude="$installer -silent -gateway $origin -api-key $key"
HOME="$work/home-claude" $install_claude > /dev/null
hyperfine -N --warmup 2 --runs 10 --export-json "$work/claude.json" \
  -n "install, large .claude.json" "env HOME=$work/home-claude $install_claude" \
  -n "install, no .claude.json" "env HOME=$work/home-plain sh -c 'rm -f $work/home-plain/.claude.json; exec $install_claude'" \
  > "$work/claude.txt"
cat "$work/claude.txt"
claude_rss=$(HOME="$work/home-claude" peak_rss_kb $install_claude)

echo "bench: a reinstall over a large .zshrc (256 KiB, 2 MiB)"
# A startup file grown far beyond the usual few KiB (a framework or
# completions pasted in): lines of many kinds, all of them parsing, with an
# install's block at the end. Each run starts from the same file, holding
# either the key it installs (nothing changes) or another one (the key is
# replaced, so zsh checks the new content). zsh -n alone over the same file
# is the check's share.
make_zshrc() {  # file, size in bytes
  python3 - "$1" "$2" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
chunks, total, i = [], 0, 0
while True:
  chunk = (f"# tool {i}\nexport PATH=\"$PATH:/opt/tool{i}/bin\"\nalias t{i}='tool{i} --verbose'\n"
           f"if [ -d /opt/tool{i} ]; then\n  t{i}_home() {{ cd /opt/tool{i} || return; }}\nfi\n")
  if total + len(chunk) > size: break
  chunks.append(chunk); total += len(chunk); i += 1
open(path, "w").write("".join(chunks))
PY
}
rc_commands=""
for size in 262144 2097152; do
  home="$work/home-rc-$size"
  mkdir -p "$home"
  make_zshrc "$home/.zshrc" "$size"
  HOME="$home" $installer -silent -gateway "$origin" -api-key "${key}-earlier" > /dev/null
  cp "$home/.zshrc" "$work/zshrc-$size-earlier-key"
  HOME="$home" $installer -silent -gateway "$origin" -api-key "$key" > /dev/null
  cp "$home/.zshrc" "$work/zshrc-$size-same-key"
  rc_size=$(wc -c < "$home/.zshrc")
  label=$((size / 1024))
  install_rc="env HOME=$home $installer -silent -gateway $origin -api-key $key"
  hyperfine -N --warmup 1 --runs 10 --export-json "$work/rc-$size.json" \
    -p "cp $work/zshrc-$size-same-key $home/.zshrc" -n "same key, $label KiB" "$install_rc" \
    -p "cp $work/zshrc-$size-earlier-key $home/.zshrc" -n "another key, $label KiB" "$install_rc" \
    -p "true" -n "zsh -f -n, $label KiB" "zsh -f -n $work/zshrc-$size-same-key" > "$work/rc-$size.txt"
  cat "$work/rc-$size.txt"
  rc_commands="$rc_commands $work/rc-$size.json:$rc_size"
done

echo "bench: the shell's start in -verify"
# -verify asks the user's shell, started as a terminal starts it, for the
# environment and what claude is: its cost is a login zsh's over the
# installed home (no probe, so the gateway's share is left out), against
# the same zsh start alone.
hyperfine -N --warmup 3 --runs 20 --export-json "$work/shell.json" \
  -n "verify, no probe" "$installer -verify -silent -no-probe" \
  -n "zsh -l -i -c true" "zsh -l -i -c true" > "$work/shell.txt" || true
cat "$work/shell.txt"

python3 - "$work/hyperfine.json" "$root/bench/RESULTS.md" "$installer_rss" "$curl_rss" "$big_rss" "$small_rss" \
  "$stall_wall" "$work/claude.json" "$claude_size" "$claude_rss" "$work/shell.json" $rc_commands <<'PY'
import json, platform, subprocess, sys, datetime, os
data, out, installer_rss, curl_rss, big_rss, small_rss, stall_wall, claude_data, claude_size, claude_rss, shell_data = sys.argv[1:12]
rc_runs = [(a.rsplit(":", 1)[0], int(a.rsplit(":", 1)[1])) for a in sys.argv[12:]]
claude = {r["command"]: r for r in json.load(open(claude_data))["results"]}
big_install, plain_install = claude["install, large .claude.json"], claude["install, no .claude.json"]
results = {r["command"]: r for r in json.load(open(data))["results"]}
i, c = results["plenko-installer"], results["curl"]
def ms(x): return f"{x * 1000:.1f} ms"
def cpu(r): return r["user"] + r["system"]
cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), platform.processor())
curl_version = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
lines = [
  "# Benchmark results",
  "",
  f"Measured {datetime.date.today().isoformat()} by `make bench` (bench/run.sh).",
  "",
  f"Machine: {cpu_model}, {os.cpu_count()} cores, {platform.system()} {platform.release()} ({platform.machine()}).",
  f"Peers: {nginx_version} on loopback, TLS 1.3 with HTTP/2; {curl_version}.",
  "",
  "## `plenko-installer -verify` against `curl` making the same POST",
  "",
  f"{len(i['times'])} runs each with hyperfine (`-N`, 10 warm-up runs). CPU is user + system, mean per run.",
  "",
  "| | plenko-installer -verify | curl | ratio |",
  "|---|---|---|---|",
  f"| wall, median | {ms(i['median'])} | {ms(c['median'])} | {i['median'] / c['median']:.2f} |",
  f"| wall, mean ± σ | {ms(i['mean'])} ± {ms(i['stddev'])} | {ms(c['mean'])} ± {ms(c['stddev'])} | {i['mean'] / c['mean']:.2f} |",
  f"| CPU | {ms(cpu(i))} | {ms(cpu(c))} | {cpu(i) / cpu(c):.2f} |",
  f"| peak memory (max RSS) | {int(installer_rss) / 1024:.1f} MiB | {int(curl_rss) / 1024:.1f} MiB | {int(installer_rss) / int(curl_rss):.2f} |",
  "",
  "## The installer alone",
  "",
  "| case | figure |",
  "|---|---|",
  f"| peak memory, gateway answering 4 KB | {int(small_rss) / 1024:.1f} MiB |",
  f"| peak memory, gateway answering 200 MB | {int(big_rss) / 1024:.1f} MiB |",
  f"| wall time, gateway stalling in its body | {float(stall_wall):.2f} s (the limit is 12 s) |",
  "",
  "## An install over a large Claude Code global configuration",
  "",
  f"A reinstall (probe included) whose `~/.claude.json` is {int(claude_size) / 1048576:.1f} MiB, against one without",
  "that file (the install then makes a small one); 10 runs each.",
  "",
  f"| | {int(claude_size) / 1048576:.1f} MiB .claude.json | no .claude.json |",
  "|---|---|---|",
  f"| wall, median | {ms(big_install['median'])} | {ms(plain_install['median'])} |",
  f"| CPU | {ms(cpu(big_install))} | {ms(cpu(plain_install))} |",
  f"| peak memory (max RSS) | {int(claude_rss) / 1024:.1f} MiB | |",
  "",
  "## A reinstall over a large startup file",
  "",
  "A reinstall (probe included) over a `.zshrc` of ordinary lines with an install's block at its end, holding",
  "the same key (the file stays as it is) or another one (the block is replaced and zsh checks the new file);",
  "`zsh -f -n` alone over the same file for comparison. 10 runs each, median wall time.",
  "",
  "| .zshrc | same key | another key | zsh -f -n |",
  "|---|---|---|---|",
]
for rc_data, rc_size in rc_runs:
  rc = {r["command"].split(",")[0]: r for r in json.load(open(rc_data))["results"]}
  lines.append(f"| {rc_size / 1024:.0f} KiB | {ms(rc['same key']['median'])} | {ms(rc['another key']['median'])} "
               f"| {ms(rc['zsh -f -n']['median'])} |")
shell = {r["command"]: r for r in json.load(open(shell_data))["results"]}
lines += [
  "",
  "## The shell's start in -verify",
  "",
  "`-verify -no-probe` over the installed home, with `SHELL=/bin/zsh` (it starts `zsh -l -i` once, as a",
  "terminal does), against that zsh start alone; 20 runs each, median wall time.",
  "",
  "| verify, no probe | zsh -l -i -c true |",
  "|---|---|",
  f"| {ms(shell['verify, no probe']['median'])} | {ms(shell['zsh -l -i -c true']['median'])} |",
  "",
]
notes = os.path.join(os.path.dirname(out), "notes.md")
if notes and os.path.exists(notes):
  lines += open(notes).read().splitlines()
open(out, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
PY
