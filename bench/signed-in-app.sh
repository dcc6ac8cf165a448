# Sourced by the benchmarks that measure the real program as a person who used it before runs it
# (compare-launch.sh, compare-idle.sh).

# The app as scripts/run places it: a copy of the executable beside its bundle folder, in <work>/app.
place_app() { # place_app <build dir> <work dir>
    mkdir -p "$2/app/bundle"
    cp "$1/quorvia" "$2/app/quorvia"
    cp -r "$1/bundle/." "$2/app/bundle/"
    rm -f "$2/app/bundle/Info.json.in"
}

# Inside a private desktop: starts the local backend (its pid in $backend: the caller's exit trap ends it),
# points <work>/app's bundle at it, and signs in through the backend's own exchange. The session token is
# stored in the Secret Service where the app keeps it. Sets api, website, storage, bundle_id and account.
start_signed_in_backend() { # start_signed_in_backend <build dir> <work dir> <client id> <client description>
    local build=$1 work=$2 client=$3 description=$4
    "$build/tools/local-backend/quorvia-local-backend" --data "$work/backend-data" \
        --ready-file "$work/endpoints.json" >"$work/backend.log" 2>&1 &
    backend=$!
    for _ in $(seq 300); do
        [ -s "$work/endpoints.json" ] && break
        kill -0 "$backend" 2>/dev/null || { cat "$work/backend.log" >&2; exit 1; }
        sleep 0.1
    done
    read -r api website storage < <(python3 -c '
import json, sys
e = json.load(open(sys.argv[1]))
print(e["api_endpoint"], e["website_endpoint"], e["storage_endpoint"])' "$work/endpoints.json")
    bundle_id=$(python3 - "$work/app/bundle/Info.json" "$api" "$website" "$storage" <<'PY'
import json, sys
path, api, website, storage = sys.argv[1:]
info = json.load(open(path))
info.update(api_endpoint=api, website_endpoint=website, storage_endpoint=storage)
json.dump(info, open(path, "w"), indent=4)
print(info["CFBundleIdentifier"])
PY
)
    # The website's link carries a one-time sign-in token, which the exchange turns into a session token.
    local link user signin session
    link=$(curl -fsS "$website/auth/authorize")
    read -r user signin < <(python3 -c '
import html, re, sys, urllib.parse
href = html.unescape(re.search(r"href=\"([a-z]+://auth\?[^\"]+)\"", sys.stdin.read())[1])
query = urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)
print(query["user_id"][0], query["token"][0])' <<<"$link")
    session=$(curl -fsS -X POST "$api/api/v1/auth/token/exchange" -H "Authorization: Bearer $signin" \
        -H 'Content-Type: application/json' \
        -d "{\"user_id\": \"$user\", \"client_id\": \"$client\", \"client_description\": \"$description\"}" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
    account=$(tr '[:upper:]' '[:lower:]' <<<"$bundle_id")
    # The token exactly as issued: no line end after it (a here-string would store one).
    printf '%s' "$session" |
        secret-tool store --label="Quorvia session" service build.tarsel.quorvia.auth account "$account"
}
