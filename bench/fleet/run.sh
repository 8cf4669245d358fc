#!/usr/bin/env bash
# Runs the fleet simulation's four scenarios with the agent's planning ("after") and, beside
# each, the planning it had before retries, Retry-After and the event pace (the peer).
#
# usage: bench/fleet/run.sh BUILD_DIR [MACHINES [CAPACITY]]   (defaults 10000 and 200)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [MACHINES [CAPACITY]]}
machines=${2:-10000}
capacity=${3:-200}
sim=$build/dulm-fleet-sim
for scenario in day recreate outage boot; do
  for policy in after before; do
    echo "\$ $sim --scenario $scenario --machines $machines --capacity $capacity --policy $policy"
    "$sim" --scenario "$scenario" --machines "$machines" --capacity "$capacity" --policy "$policy"
    echo
  done
done
