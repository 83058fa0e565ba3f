#!/usr/bin/env bash
# Lints both API documents with the pinned OpenAPI linter (node_modules, installed by scripts/setup)
# after filling their placeholders as the documentation routes do.
# Usage: lint.sh <source root> <work directory>
set -euo pipefail
root=$1 work=$2
mkdir -p "$work"
# The linter would otherwise report usage to its vendor and look for a newer release.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
for doc in openapi private; do
  sed -e 's/{{VERSION}}/4.2.0/' -e 's#{{SERVER}}#https://api.example.test#' "$root/src/docs/$doc.yaml" >"$work/$doc.yaml"
done
cd "$work"
"$root/node_modules/.bin/redocly" lint --config "$root/tests/docs/redocly.yaml" openapi.yaml private.yaml
