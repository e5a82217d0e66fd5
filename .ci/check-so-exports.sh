#!/usr/bin/env bash
# Fails unless the shared library's dynamic symbols are exactly the exported class's members and
# the C functions (the client's and the server's, kestrune/server.h).
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only -C "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' | sort -u)
unexpected=$(printf '%s\n' "$symbols" | grep -Ev '^(CKestruneModule::|typeinfo for CKestruneModule$|typeinfo name for CKestruneModule$|vtable for CKestruneModule$|kestrune_[a-z_]+$|_init$|_fini$)' || true)
if [ -n "$unexpected" ]; then
  echo "libkestrune exports internals:" >&2
  printf '  %s\n' "$unexpected" >&2
  exit 1
fi
for member in 'CKestruneModule::CKestruneModule()' 'CKestruneModule::UDP_Login(char*, unsigned int, unsigned int, char*)' \
              'CKestruneModule::UDP_Logout()' 'CKestruneModule::UDP_CheckSendQueue()' 'CKestruneModule::UDP_SendKeepActive()' \
              'CKestruneModule::UDP_SendDataToServer(unsigned char*, unsigned short, unsigned short, unsigned short)' \
              'CKestruneModule::UDP_NetCut()' 'CKestruneModule::operator=(CKestruneModule const&)' \
              'CKestruneModule::~CKestruneModule()' 'CKestruneModule::CKestruneModule(CKestruneModule const&)' \
              'vtable for CKestruneModule' kestrune_dispatch kestrune_version kestrune_version_string \
              kestrune_server_create kestrune_server_create_with kestrune_server_port \
              kestrune_server_dispatch kestrune_server_run kestrune_server_stop kestrune_server_send \
              kestrune_server_end_session kestrune_server_get_stats kestrune_server_get_session_info \
              kestrune_server_set_log \
              kestrune_server_destroy; do
  printf '%s\n' "$symbols" | grep -qxF "$member" || { echo "libkestrune does not export $member" >&2; exit 1; }
done
echo "exports of $(basename "$lib"): $(printf '%s\n' "$symbols" | wc -l) symbols, all public"
