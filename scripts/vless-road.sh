# Sourced by the demo, the tunnel benchmark and the command-line client's test after
# two_hosts_up or three_hosts_up: the far end of the VLESS road.
#   vless_road_up REMOTE WORK SERVER_BINARY [ADDRESS]
# starts, in the remote namespace REMOTE (files under WORK):
#   - keelhaven_test_server on ADDRESS:443 (0.0.0.0 without ADDRESS) with REALITY (a fresh X25519
#     key, one short ID, the server name www.example.test) and the Vision flow;
#   - nginx: the REALITY destination site on 127.0.0.1:9443 (HTTP/2 and HTTP/1.1) and an HTTPS
#     service on 10.202.0.10:8443 (TLS 1.3), both with a certificate from a throw-away test CA
#     (WORK/ca.pem), serving "decoy site" at / and 1 MiB at /big;
#   - dnsmasq on 10.202.0.11:53, answering svc.test with 10.202.0.10; with ADDRESS, nginx also
#     serves HTTPS on 10.202.0.11:443 (the certificate names that address), as DNS servers that
#     also speak DNS over HTTPS do;
#   - the transports' roads: nginx as a TLS front on port 8444 passing /ws and /up, upgrade and
#     all, to keelhaven_test_server instances carrying VLESS over WebSocket (127.0.0.1:10001) and
#     HTTPUpgrade (127.0.0.1:10002);
# and sets vless_document: the client's typical document for that server (the VLESS outbound with
# Vision over REALITY and the "chrome" fingerprint, "dns-out" and "direct", the port-53 rule and
# the DNS server's rule in front, the TUN inbound); vless_ws_document and
# vless_httpupgrade_document the same over the front (TLS for vless.example.test, which the
# client must trust through SSL_CERT_FILE=WORK/ca.pem); and vless_link: the REALITY server as a
# share link. vless_road_pids lists what it started, vless_road_server_pid the REALITY server.
vless_road_up() {
  local r=$1 work=$2 server=$3 address=${4:-}
  local listen=${address:-0.0.0.0} dns_https=
  [ -n "$address" ] && dns_https="listen 10.202.0.11:443 ssl;"
  local user=27848e39-4a1b-4f3d-9c66-5e500b4d7a11 short_id=6ba85179e30d4fc2
  vless_road_pids=()
  ip -n "$r" addr add 10.202.0.11/32 dev lo 2>/dev/null || true

  printf 'subjectAltName=DNS:www.example.test,DNS:vless.example.test,IP:10.202.0.10,IP:10.202.0.11\nextendedKeyUsage=serverAuth\n' \
    >"$work/site.ext"
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Keelhaven Test CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=www.example.test \
      -keyout site.key -out site.csr
    openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile site.ext -out site.pem
    chmod 600 ca.key site.key
    openssl genpkey -algorithm X25519 -out reality.pem
    chmod 600 reality.pem
  ) >"$work/pki.log" 2>&1
  local private_key public_key
  private_key=$(openssl pkey -in "$work/reality.pem" -outform DER | tail -c 32 | basenc --base64url | tr -d '=\n')
  public_key=$(openssl pkey -in "$work/reality.pem" -pubout -outform DER | tail -c 32 | basenc --base64url | tr -d '=\n')

  mkdir -p "$work/www" "$work/tmp"
  printf 'decoy site' >"$work/www/index.html"
  head -c 1048576 /dev/urandom >"$work/www/big"
  cat >"$work/nginx.conf" <<NGINX
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 10.202.0.10:8443 ssl;
    listen 127.0.0.1:9443 ssl http2;
    $dns_https
    ssl_certificate $work/site.pem; ssl_certificate_key $work/site.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
  server {
    listen 0.0.0.0:8444 ssl;
    ssl_certificate $work/site.pem; ssl_certificate_key $work/site.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location /ws { proxy_pass http://127.0.0.1:10001; proxy_http_version 1.1;
                   proxy_set_header Upgrade \$http_upgrade; proxy_set_header Connection upgrade; }
    location /up { proxy_pass http://127.0.0.1:10002; proxy_http_version 1.1;
                   proxy_set_header Upgrade \$http_upgrade; proxy_set_header Connection upgrade; }
  }
}
NGINX
  ip netns exec "$r" nginx -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
  vless_road_pids+=($!)
  ip netns exec "$r" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --user=root \
    --listen-address=10.202.0.11 --address=/svc.test/10.202.0.10 --pid-file="$work/dnsmasq.pid" \
    --log-facility="$work/dnsmasq.log" &
  vless_road_pids+=($!)

  (umask 077 && cat >"$work/server.json" <<JSON
{"listen": "$listen", "port": 443, "threads": 0, "verbose": true, "users": ["$user"], "security": "reality",
 "reality": {"privateKey": "$private_key", "shortIds": ["$short_id"], "serverNames": ["www.example.test"],
             "dest": "127.0.0.1:9443"}}
JSON
  )
  ip netns exec "$r" "$server" --config "$work/server.json" >"$work/server.out" 2>"$work/server.log" &
  vless_road_server_pid=$!
  vless_road_pids+=($!)
  for _ in $(seq 100); do
    grep -q listening "$work/server.out" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q listening "$work/server.out" 2>/dev/null; then
    echo "vless road: keelhaven_test_server did not start:" >&2
    cat "$work/server.log" >&2
    return 1
  fi

  local t port path
  for t in ws httpupgrade; do
    if [ "$t" = ws ]; then port=10001 path=/ws; else port=10002 path=/up; fi
    printf '{"listen": "127.0.0.1", "port": %s, "threads": 0, "users": ["%s"], "security": "none", "transport": {"type": "%s", "path": "%s"}}\n' \
      "$port" "$user" "$t" "$path" >"$work/server-$t.json"
    ip netns exec "$r" "$server" --config "$work/server-$t.json" >"$work/server-$t.out" 2>"$work/server-$t.log" &
    vless_road_pids+=($!)
  done

  local head='{"log":{"loglevel":"warning"},"dns":{"servers":["10.202.0.11"]},
"inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}],
"outbounds":[
 {"protocol":"vless","tag":"proxy",
  "settings":{"vnext":[{"address":"10.201.0.2","port":8444,
    "users":[{"id":"'$user'","flow":"","encryption":"none"}]}]},'
  local tail=' {"protocol":"dns","tag":"dns-out"},
 {"protocol":"freedom","tag":"direct"}],
"routing":{"rules":[
 {"type":"field","port":"53","network":"tcp,udp","outboundTag":"dns-out"},
 {"type":"field","ip":["10.202.0.11/32"],"outboundTag":"direct"}]}}'
  local tls='"security":"tls","tlsSettings":{"serverName":"vless.example.test","fingerprint":"chrome"}'
  vless_ws_document=$head'
  "streamSettings":{"network":"ws",'$tls',"wsSettings":{"path":"/ws?ed=2048"}}},
'$tail
  vless_httpupgrade_document=$head'
  "streamSettings":{"network":"httpupgrade",'$tls',"httpupgradeSettings":{"path":"/up"}}},
'$tail

  vless_document='{"log":{"loglevel":"warning"},"dns":{"servers":["10.202.0.11"]},
"inbounds":[{"port":0,"protocol":"tun","settings":{"name":"vela0","MTU":1500}}],
"outbounds":[
 {"protocol":"vless","tag":"proxy",
  "settings":{"vnext":[{"address":"'${address:-10.201.0.2}'","port":443,
    "users":[{"id":"'$user'","flow":"kyte-dovn-vision","encryption":"none"}]}]},
  "streamSettings":{"network":"tcp","security":"reality",
    "realitySettings":{"serverName":"www.example.test","fingerprint":"chrome","publicKey":"'$public_key'",
      "shortId":"'$short_id'","spiderX":"/"}}},
 {"protocol":"dns","tag":"dns-out"},
 {"protocol":"freedom","tag":"direct"}],
"routing":{"rules":[
 {"type":"field","port":"53","network":"tcp,udp","outboundTag":"dns-out"},
 {"type":"field","ip":["10.202.0.11/32"],"outboundTag":"direct"}]}}'
  vless_link="vless://$user@${address:-10.201.0.2}:443?type=tcp&security=reality&sni=www.example.test&fp=chrome&pbk=$public_key&sid=$short_id&spx=%2F&flow=kyte-dovn-vision"
}
