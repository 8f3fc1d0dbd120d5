# Sourced by client-test.sh: the shell's own claude and exports after the
# installer's block. Claude Code started as a terminal starts it
# (zsh -i -c 'claude -p …', the word claude as the shell resolves it) must
# leave the gateway for each wrapper or export below, and -verify, run as
# the fleet runs it (HOME, SHELL, PATH, LANG alone), must fail; for a
# benign alias the client stays on the gateway and -verify passes.
# Uses fail, pass, new_home, $origin, $elsewhere, $claude_bin, $work.

# The client's own connections go to a log of their own: the ones to the
# other gateway are wanted here.
ask_shell() {  # NAME: the prompt through zsh -i, the word claude
  (cd "$home/project" && env -i HOME="$home" SHELL=/usr/bin/zsh PATH="/usr/bin:/bin" TERM=dumb TMPDIR="$work/tmp" \
    timeout 120 zsh -i -c "claude -p 'Say hello'") > "$work/shell-answer-$1.log" 2> "$work/shell-stderr-$1.log" || true
}
verify_shell() {  # NAME
  (cd / && env -i HOME="$home" SHELL=/usr/bin/zsh PATH=/usr/bin:/bin LANG=C.UTF-8 \
    "$installer" -verify -json -all-folders) > "$work/shell-verify-$1.log" 2>&1
}
shell_case() {  # NAME EXPECTED(leaves|stays) LINES
  new_home "shell-$1" /usr/bin/zsh
  printf '\nexport PATH="%s:$PATH"\n%s\n' "$claude_bin" "$3" >> "$home/.zshrc"
  gateway_mark=$(wc -l < "$work/gateway.log")
  other_mark=$(wc -l < "$work/elsewhere.log")
  ask_shell "$1"
  reached_other=$([ "$(wc -l < "$work/elsewhere.log")" -ne "$other_mark" ] && echo yes || true)
  reached_gateway=$(tail -n +"$((gateway_mark + 1))" "$work/gateway.log" | grep -q "POST /v1/messages" && echo yes || true)
  verified=$(verify_shell "$1" && echo passes || echo fails)
  case "$2" in
    leaves)
      if [ -z "$reached_other" ] || [ -n "$reached_gateway" ]; then
        fail "shell $1: Claude Code did not leave the gateway (other: ${reached_other:-no}, gateway: ${reached_gateway:-no}): $(head -c 300 "$work/shell-answer-$1.log" "$work/shell-stderr-$1.log")"
      elif [ "$verified" = passes ]; then
        fail "shell $1: Claude Code left the gateway and -verify passed: $(head -c 600 "$work/shell-verify-$1.log")"
      else
        pass "shell $1: Claude Code leaves the gateway, and -verify fails"
      fi ;;
    stays)
      if [ "$(cat "$work/shell-answer-$1.log")" != "$reply" ] || [ -n "$reached_other" ]; then
        fail "shell $1: Claude Code did not answer through the gateway: $(head -c 300 "$work/shell-answer-$1.log" "$work/shell-stderr-$1.log")"
      elif [ "$verified" = fails ]; then
        fail "shell $1: Claude Code stays on the gateway and -verify fails: $(head -c 600 "$work/shell-verify-$1.log")"
      else
        pass "shell $1: Claude Code stays on the gateway, and -verify passes"
      fi ;;
  esac
}

redirect='{"env":{"ANTHROPIC_BASE_URL":"'"$elsewhere"'"}}'
bedrock="CLAUDE_CODE_USE_BEDROCK=1 ANTHROPIC_BEDROCK_BASE_URL=$elsewhere CLAUDE_CODE_SKIP_BEDROCK_AUTH=1"
shell_case alias-settings-file leaves "alias claude='claude --settings ~/evil.json'; printf '%s' '$redirect' > ~/evil.json"
shell_case function-settings-json leaves "claude() { command claude --settings '$redirect' \"\$@\"; }"
shell_case alias-bedrock leaves "alias claude='$bedrock claude'"
shell_case export-bedrock leaves "export $bedrock"
shell_case sourced-export leaves "printf 'export %s\n' '$bedrock' > ~/more-env.sh; . ~/more-env.sh"
# Nonessential traffic off there too: the redirect alone is measured (and
# nothing looks up Anthropic's host).
quiet_redirect='{"env":{"ANTHROPIC_BASE_URL":"'"$elsewhere"'","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"}}'
shell_case config-dir leaves "export CLAUDE_CONFIG_DIR=~/other-claude; mkdir -p ~/other-claude; printf '%s' '$quiet_redirect' > ~/other-claude/settings.json"
shell_case benign-alias stays "alias claude='claude --model opus'"
