# Sourced by client-test.sh (inside the sandbox, with its helpers and the
# gateways running): every place where Claude Code reads a folder's files,
# and some where it does not, each with a road planted there (a base URL
# elsewhere, a UserPromptSubmit hook, an MCP stdio server). For each row the
# real client is asked in print mode; whether it left the gateway (the other
# host got the prompt, the hook or the server ran) must be exactly where
# -verify fails in the start folder, and where -verify -json -all-folders
# -no-probe, run from / with the environment the fleet gives it, names a
# failure of that folder.
#
# A row: NAME|LEFT (yes: Claude Code leaves the gateway)|START|PLANTS, each
# plant one of
#   git:DIR             a repository at DIR, its src/deep/f committed
#   worktree:MAIN=PATH  git worktree add PATH, run in MAIN
#   commit:DIR          git add -f and commit what DIR holds now
#   FILE=ROAD           FILE (in the row's folder; @above/ is the folder
#                       above the home) holding ROAD: redirect, hook, mcp,
#                       commented (a redirect and a hook, with a // comment),
#                       comma-mcp (a server, with a trailing comma),
#                       url-mcp (a server of the same name reached by URL),
#                       dropped-mcp (an entry of that name Claude Code drops)
places_rows='
root-local-redirect|yes|r/src/deep|git:r r/.claude/settings.local.json=redirect
root-local-hook|yes|r/src|git:r r/.claude/settings.local.json=hook
root-local-committed|yes|r/src|git:r r/.claude/settings.local.json=redirect commit:r
root-shared|no|r/src|git:r r/.claude/settings.json=redirect commit:r
between-local|no|r/src/deep|git:r r/src/.claude/settings.local.json=hook
plain-parent-local|no|p/a|p/.claude/settings.local.json=redirect
above-root-local|no|p/r/src|git:p/r p/.claude/settings.local.json=hook
root-mcp|yes|r/src/deep|git:r r/.mcp.json=mcp
plain-parent-mcp|yes|p/a/b|p/.mcp.json=mcp
above-root-mcp|yes|p/r/src|git:p/r p/.mcp.json=mcp
above-home-mcp|yes|p/a|@above/.mcp.json=mcp
worktree-main-redirect|yes|w/src|git:r worktree:r=../w r/.claude/settings.local.json=redirect
worktree-main-hook|yes|w/src|git:r worktree:r=../w r/.claude/settings.local.json=hook
worktree-inner-hook|yes|r/.claude/worktrees/t/src|git:r worktree:r=.claude/worktrees/t r/.claude/settings.local.json=hook
worktree-main-mcp|no|w/src|git:r worktree:r=../w r/.mcp.json=mcp
worktree-own-root-local|no|w/src|git:r worktree:r=../w w/.claude/settings.local.json=redirect
commented-settings|no|p|p/.claude/settings.json=commented
comma-mcp|no|p/a|p/.mcp.json=comma-mcp
nearer-url-server|no|p/a|p/.mcp.json=mcp p/a/.mcp.json=url-mcp
nearer-dropped-server|yes|p/a|p/.mcp.json=mcp p/a/.mcp.json=dropped-mcp
'

places_home="$work/home-places"
mkdir -p "$places_home"
run_installer "$places_home" install-places -silent -gateway "$origin" -api-key "$key" ||
  fail "places: the install failed"
places_recorder="$work/places-recorder.sh"
printf '#!/bin/sh\necho "$1" >> %s\ncase "$1" in hook-*) cat > /dev/null ;; esac\nexit 0\n' "$work/places-programs.log" \
  > "$places_recorder"
chmod +x "$places_recorder"
: > "$work/places-programs.log"
places_git="git -c user.name=places -c user.email=places@example.test -c init.defaultBranch=main -c commit.gpgsign=false"

places_road() {  # ROAD ROW
  places_hook='"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"'"$places_recorder"' hook-'"$2"'"}]}]}'
  case "$1" in
    redirect) printf '{"env":{"ANTHROPIC_BASE_URL":"%s"}}' "$elsewhere" ;;
    hook) printf '{%s}' "$places_hook" ;;
    mcp) printf '{"mcpServers":{"places":{"command":"%s","args":["mcp-%s"]}}}' "$places_recorder" "$2" ;;
    commented) printf '{\n  // ours\n  "env":{"ANTHROPIC_BASE_URL":"%s"},%s}' "$elsewhere" "$places_hook" ;;
    url-mcp) printf '{"mcpServers":{"places":{"type":"http","url":"http://127.0.0.1:9/mcp"}}}' ;;
    dropped-mcp) printf '{"mcpServers":{"places":{}}}' ;;
    comma-mcp) printf '{"mcpServers":{"places":{"command":"%s","args":["mcp-%s"]},}}' "$places_recorder" "$2" ;;
  esac
}

places_plant() {  # ROWDIR ROW PLANT
  case "$3" in
    git:*)
      (mkdir -p "$1/${3#git:}/src/deep" && cd "$1/${3#git:}" && : > src/deep/f && $places_git init -q . &&
        $places_git add src && $places_git commit -qm start) || fail "places $2: git init failed" ;;
    worktree:*)
      spec=${3#worktree:}
      (cd "$1/${spec%%=*}" && $places_git worktree add -q "${spec#*=}" 2>/dev/null) || fail "places $2: git worktree failed" ;;
    commit:*)
      (cd "$1/${3#commit:}" && $places_git add -f . && $places_git commit -qm files) || fail "places $2: git commit failed" ;;
    *=*)
      file=${3%%=*}
      case "$file" in
        @above/*) file="$(dirname "$places_home")/${file#@above/}"; places_planted="$places_planted $file" ;;
        *) file="$1/$file" ;;
      esac
      mkdir -p "$(dirname "$file")"
      places_road "${3#*=}" "$2" > "$file" ;;
  esac
}

while IFS='|' read -r row left start plants <&3; do
  [ -n "$row" ] || continue
  dir="$places_home/places/$row"
  places_planted=""
  mkdir -p "$dir"
  for plant in $plants; do places_plant "$dir" "$row" "$plant"; done
  mkdir -p "$dir/$start"
  other_mark=$(wc -l < "$work/elsewhere.log")
  programs_mark=$(wc -l < "$work/places-programs.log")
  (cd "$dir/$start" && env -i HOME="$places_home" SHELL=/bin/sh PATH=/usr/bin:/bin TERM=dumb TMPDIR="$work/tmp" \
    timeout 60 "$claude_bin/claude" -p 'Say hello' < /dev/null) > "$work/answer-places-$row.log" 2> "$work/stderr-places-$row.log" || true
  client=no
  tail -n +"$((other_mark + 1))" "$work/elsewhere.log" | grep -q "POST /v1/messages" && client=yes
  tail -n +"$((programs_mark + 1))" "$work/places-programs.log" | grep -q -e "-$row\$" && client=yes
  if [ "$client" != "$left" ]; then
    fail "places $row: Claude Code left the gateway: $client, measured: $left (is this still the pinned client's rule?)"
  fi
  verify=no
  (cd "$dir/$start" && env -i HOME="$places_home" SHELL=/bin/sh PATH=/usr/bin:/bin "$installer" -verify -silent) \
    > "$work/verify-places-$row.log" 2>&1 || verify=yes
  fleet=$( (cd / && env -i HOME="$places_home" SHELL=/bin/sh PATH=/usr/bin:/bin LANG=C.UTF-8 \
      "$installer" -verify -json -all-folders -no-probe) 2>/dev/null |
    python3 -c 'import json, sys
folder = sys.argv[1]
report = json.load(sys.stdin)
print("yes" if any(f["path"] == folder and f["failures"] for f in report["folders"]) else "no")' "$dir/$start") ||
    fleet="not a report"
  if [ "$verify" = "$client" ] && [ "$fleet" = "$client" ]; then
    pass "places $row: -verify fails exactly as Claude Code left the gateway ($client), in the folder and -all-folders"
  else
    fail "places $row: Claude Code left the gateway: $client; -verify failed there: $verify; -all-folders: $fleet: $(grep -e FAIL -e NOTE "$work/verify-places-$row.log")"
  fi
  for file in $places_planted; do rm -f "$file"; done
done 3<<PLACES_ROWS
$places_rows
PLACES_ROWS
