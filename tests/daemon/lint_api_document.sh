#!/bin/sh
# Lints mirdaned's API document with Redocly's recommended rules: errors fail, warnings are shown.
# Usage: lint_api_document.sh TOOLS_FOLDER DOCUMENT. @redocly/cli is installed from npm's
# registry into TOOLS_FOLDER (in the build tree) the first time; without npm or the registry the
# test fails and says so.
set -eu
tools=$1
document=$2
version=2.77.0
redocly=$tools/node_modules/.bin/redocly
# Neither usage reports nor update checks: the registry is the only network this needs.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false

if [ "$("$redocly" --version 2>/dev/null || true)" != "$version" ]; then
  if ! command -v npm >/dev/null; then
    echo "lint_api_document: npm is not installed; it installs @redocly/cli@$version" >&2
    exit 1
  fi
  mkdir -p "$tools"
  # npm's cache in the build tree too, not in the user's home.
  if ! npm install --prefix "$tools" --cache "$tools/npm-cache" --no-save \
      "@redocly/cli@$version" >"$tools/npm-install.log" 2>&1; then
    cat "$tools/npm-install.log" >&2
    echo "lint_api_document: could not install @redocly/cli@$version from npm's registry" \
      "(above: npm's output); the API document was not linted" >&2
    exit 1
  fi
fi
exec "$redocly" lint --extends recommended --format stylish "$document"
