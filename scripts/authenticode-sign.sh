#!/usr/bin/env bash
# Signs a Windows program or Windows Installer package in place with Authenticode, for the
# build setting QUILLMATE_AUTHENTICODE_SIGN. The certificate and its password come from the
# environment, never from the command line or the build's cache, so that no log holds them:
#
#   QM_AUTHENTICODE_PKCS12          the code-signing certificate with its key (.p12/.pfx)
#   QM_AUTHENTICODE_PASSWORD_FILE   a file holding its password (optional)
#   QM_AUTHENTICODE_TIMESTAMP_URL   an RFC 3161 time-stamp service (optional): a signature
#                                   with a time stamp stays valid after the certificate expires
#
#   scripts/authenticode-sign.sh <file>
set -euo pipefail
file=${1:?usage: authenticode-sign.sh <file>}
: "${QM_AUTHENTICODE_PKCS12:?QM_AUTHENTICODE_PKCS12 names no certificate to sign with}"
args=(sign -pkcs12 "$QM_AUTHENTICODE_PKCS12" -n "Quillmate" -i "https://www.quillmate.app" -h sha256)
if [[ -n "${QM_AUTHENTICODE_PASSWORD_FILE:-}" ]]; then
  args+=(-readpass "$QM_AUTHENTICODE_PASSWORD_FILE")
fi
if [[ -n "${QM_AUTHENTICODE_TIMESTAMP_URL:-}" ]]; then
  args+=(-ts "$QM_AUTHENTICODE_TIMESTAMP_URL")
fi
# osslsigncode writes a new file; the signed one replaces the original only when whole.
signed="$file.signing"
rm -f "$signed"
if ! osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null; then
  rm -f "$signed"
  echo "authenticode-sign: could not sign $file" >&2
  exit 1
fi
mv -f "$signed" "$file"
