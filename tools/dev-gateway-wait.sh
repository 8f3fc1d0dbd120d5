# Sourced by the demo and the benchmark.
# wait_for_dev_gateway LOG: waits until plenko-dev-gateway has written its
# "listening on <origin>" line to LOG, and sets dev_gateway_origin.
wait_for_dev_gateway() {
  for _ in $(seq 1 50); do
    dev_gateway_origin=$(sed -n 's/^listening on //p' "$1")
    [ -n "$dev_gateway_origin" ] && return 0
    sleep 0.1
  done
  echo "plenko-dev-gateway did not start:" >&2
  cat "$1" >&2
  return 1
}
